// A Behaviour in the plain terms a report holds: numbers, flags, strings and lists of them, each
// field named as its key would be. Enumerations are words, addresses segment:offset text, and
// the printed text is made safe to carry as a string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bootcode/profile.h"

namespace bootcode {

struct PlainDiskAddress {
  std::uint8_t drive = 0;
  bool extended = false;
  std::uint32_t cylinder = 0;
  std::uint32_t head = 0;
  std::uint32_t sector = 0;
  bool on_disk = false;
  std::uint64_t lba = 0;
  std::uint32_t count = 0;
  std::string buffer;  // "0000:7E00"
  friend bool operator==(const PlainDiskAddress&, const PlainDiskAddress&) = default;
};

struct PlainBiosCall {
  std::uint8_t interrupt = 0;
  std::uint8_t function = 0;  // AH
  std::string caller;         // "0000:7C1A"
  bool cpu_exception = false;
  bool disk = false;
  PlainDiskAddress address;  // when `disk`
  std::uint8_t status = 0;
  std::string summary;  // "INT 13h AH=02h: read 1 sector at C/H/S 0/0/2 (LBA 1) ..."
  friend bool operator==(const PlainBiosCall&, const PlainBiosCall&) = default;
};

struct PlainDiskWrite {
  std::string kind;  // "write", "write-long", "format", "extended-write"
  PlainDiskAddress address;
  bool copies_record = false;
  bool same_as_disk = false;
  friend bool operator==(const PlainDiskWrite&, const PlainDiskWrite&) = default;
};

struct PlainVector {
  std::uint8_t number = 0;
  std::string kind;  // "code", "data", "other"
  std::string before;
  std::string after;
  std::string target;  // "taken-memory", "copy", "record", "loaded", "bios", "memory"
  friend bool operator==(const PlainVector&, const PlainVector&) = default;
};

struct PlainCopy {
  std::string address;  // "0000:0600", "9FC0:0000"
  std::uint32_t linear = 0;
  std::uint32_t differing_bytes = 0;
  bool from_disk = false;
  friend bool operator==(const PlainCopy&, const PlainCopy&) = default;
};

struct PlainBehaviour {
  std::string end;  // EndName
  std::string end_text;
  std::string end_at;
  std::uint64_t instructions = 0;
  std::vector<PlainBiosCall> bios_calls;
  std::uint64_t bios_call_count = 0;
  std::vector<PlainDiskWrite> disk_writes;
  std::uint64_t disk_write_count = 0;
  std::string text;  // EscapedText of what it printed
  std::uint16_t base_memory_start_kb = 0;
  std::uint16_t base_memory_end_kb = 0;
  std::vector<PlainVector> vectors;
  std::vector<PlainCopy> copies;
  bool resident = false;
  friend bool operator==(const PlainBehaviour&, const PlainBehaviour&) = default;
};

PlainBehaviour ToPlain(const Behaviour& behaviour);

// "hand-over", "loaded-code", "int18", "int19", "reboot", "halt", "key-wait", "repeated-state",
// "zero-code", "invalid-instruction", "budget", "emulator-error", "not-run".
const char* EndName(End end);
const char* WriteKindName(WriteKind kind);
const char* VectorKindName(VectorKind kind);
const char* TargetName(Target target);
// One line for a researcher: the call, its registers or its disk address, and its answer.
std::string Describe(const BiosCall& call);
// Code page 437 text as printable ASCII: 20h-7Eh, CR, LF and TAB as they are, a backslash
// doubled, any other byte as \xHH.
std::string EscapedText(std::string_view cp437);

}  // namespace bootcode
