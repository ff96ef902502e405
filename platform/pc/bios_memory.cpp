// Direct memory access, the base-memory count and the warm restart, over the machine's memory.
//
// Trace: one line per store, with segment:offset, the linear address, the bytes and the result:
//   mem 9FC0:00D8 (9FCD8) <- 2E FF ok
//   mem cas 9FC0:00D8 (9FCD8) 1E 2E 8E 1E BC 00 F7 06 -> 2E FF 2E 02 00 00 F7 06 stored
// A store ends in "ok" or "refused"; a compare-and-swap shows the expected and the desired
// bytes in memory order and ends in "stored", "changed" (the word held other bytes) or "refused".
// Reads are not traced. The line format is relied on by users' scripts: keep it stable.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/pc/machine.h"

namespace pc {
namespace {

constexpr std::uint32_t kAddressMask = kConventionalMemoryBytes - 1;  // the 8086 wraps
static_assert((kConventionalMemoryBytes & kAddressMask) == 0);
constexpr std::uint8_t kNoMemoryByte = 0xFF;

std::uint32_t Linear(std::uint16_t segment, std::uint16_t offset) {
  return ((std::uint32_t{segment} << 4) + offset) & kAddressMask;
}

std::uint8_t ReadLinear(const Machine& m, std::uint32_t linear) {
  const MemoryDevice* memory = m.memory.get();
  return memory == nullptr ? kNoMemoryByte : memory->Read(linear & kAddressMask);
}

std::string Address(std::uint16_t segment, std::uint16_t offset) {
  char text[32];
  std::snprintf(text, sizeof text, "%04X:%04X (%05X)", segment, offset, Linear(segment, offset));
  return text;
}

std::string Bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", b);
    text += hex;
  }
  return text;
}

std::vector<std::uint8_t> Snapshot(const Machine& m, std::uint32_t linear, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) {
    bytes[i] = ReadLinear(m, linear + static_cast<std::uint32_t>(i));
  }
  return bytes;
}

// For the report: every store with the bytes before and after it.
void RecordStore(Machine& m, std::uint32_t linear, std::vector<std::uint8_t> before,
                 const char* result) {
  RecordedMemoryWrite w;
  w.address = linear;
  w.after = Snapshot(m, linear, before.size());
  w.before = std::move(before);
  w.result = result;
  m.events->MemoryWrite(std::move(w));
}

// Keeps what a store into the memory file replaces in the undo journal first; false when the
// journal could not keep it (the store is then refused). A store that would be refused anyway,
// and one into the machine's own memory, which no file holds, are not journaled.
bool Journaled(Machine& machine, std::uint32_t linear, std::span<const std::uint8_t> old_bytes,
               std::span<const std::uint8_t> new_bytes) {
  if (machine.memory == nullptr || !machine.memory->Storable(linear, new_bytes.size())) {
    return true;
  }
  return machine.events->BeforeMemoryStore(linear, old_bytes, new_bytes);
}

bool Store(Machine& machine, std::uint16_t segment, std::uint16_t offset,
           std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> before = Snapshot(machine, Linear(segment, offset), bytes.size());
  bool ok = machine.memory != nullptr &&
            Journaled(machine, Linear(segment, offset), before, bytes) &&
            machine.memory->Store(Linear(segment, offset), bytes);
  RecordStore(machine, Linear(segment, offset), std::move(before), ok ? "stored" : "refused");
  if (machine.trace->enabled()) {
    machine.trace->Add("mem " + Address(segment, offset) + " <- " + Bytes(bytes) +
                       (ok ? "ok" : "refused"));
  }
  return ok;
}

}  // namespace

std::uint8_t PeekByte(std::uint16_t segment, std::uint16_t offset) {
  return ReadLinear(Current(), Linear(segment, offset));
}

std::uint16_t PeekWord(std::uint16_t segment, std::uint16_t offset) {
  const Machine& m = Current();
  std::uint32_t linear = Linear(segment, offset);
  return static_cast<std::uint16_t>(ReadLinear(m, linear) | (ReadLinear(m, linear + 1) << 8));
}

bool PokeByte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value) {
  const std::array<std::uint8_t, 1> bytes{value};
  return Store(Current(), segment, offset, bytes);
}

bool PokeWord(std::uint16_t segment, std::uint16_t offset, std::uint16_t value) {
  const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(value & 0xFF),
                                          static_cast<std::uint8_t>(value >> 8)};
  return Store(Current(), segment, offset, bytes);
}

SwapResult CompareAndSwap8(std::uint16_t segment, std::uint16_t offset,
                           std::span<const std::uint8_t, 8> expected,
                           std::span<const std::uint8_t, 8> desired) {
  Machine& machine = Current();
  std::vector<std::uint8_t> before = Snapshot(machine, Linear(segment, offset), expected.size());
  // The word holds `expected` if the swap is made at all: that is what the journal keeps.
  SwapResult result =
      machine.memory == nullptr || !Journaled(machine, Linear(segment, offset), expected, desired)
          ? SwapResult::Refused
          : machine.memory->CompareAndSwap8(Linear(segment, offset), expected, desired);
  const char* outcome = result == SwapResult::Stored    ? "stored"
                        : result == SwapResult::Changed ? "changed"
                                                        : "refused";
  RecordStore(machine, Linear(segment, offset), std::move(before), outcome);
  if (machine.trace->enabled()) {
    machine.trace->Add("mem cas " + Address(segment, offset) + " " + Bytes(expected) + "-> " +
                       Bytes(desired) + outcome);
  }
  return result;
}

std::uint16_t BiosMemorySize() {
  MemoryDevice* memory = Current().memory.get();
  return memory == nullptr ? PeekWord(kBiosDataSegment, kBaseMemoryOffset) : memory->BaseMemoryKb();
}

void WarmReboot() {
  PokeWord(kBiosDataSegment, kWarmBootFlagOffset, kWarmBootMagic);
  throw ProgramEnd{0, "warm reboot: the machine restarts (warm-boot flag 1234h at 0040:0072)",
                   ProgramEnd::Kind::WarmReboot};
}

}  // namespace pc
