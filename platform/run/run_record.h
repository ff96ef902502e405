// What a run did, as the platform saw it: the requests, writes, questions and findings that the
// report (--report) is made of. Filled in by the services while the program runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/devices/run_events.h"
#include "platform/internal_only.h"
#include "platform/layout/chs.h"

namespace pc::host {

using layout::ChsAddress;
using pc::RecordedError;
using pc::RecordedFinding;
using pc::RecordedMemoryWrite;

struct RecordedSectorWrite {
  std::uint8_t bios_drive = 0;
  std::uint32_t medium = 0;  // the drive's medium_number when it was written
  std::uint64_t lba = 0;
  std::string service;  // "int13", "int26"
  std::uint8_t status = 0;
  std::optional<std::string> before;  // SHA-256 hex; null when the sector could not be read
  std::optional<std::string> after;
  std::uint64_t sequence = 0;
  // The sector's bytes before the write, when it could be read: what names the boot program a
  // rewritten record replaced (replaced_code.h).
  std::optional<SectorBuffer> before_bytes;
};

struct RecordedQuestion {
  std::string prompt;  // code page 437
  int row = 0;
  int column = 0;
  std::vector<std::string> keys;  // --keys notation, UTF-8
};

class RunRecord {
 public:
  std::uint64_t NextSequence() { return ++sequence_; }

  // A read request of the program, identified by its service and address: a retry of the same
  // request replaces the result of the one before.
  void NoteRead(const std::string& request, bool ok);
  bool AnySectorRead() const;
  bool AnyReadFailedLast() const;

  // A wait for a key with the cursor behind `prompt` (its row up to the cursor); the keys read
  // while the screen shows no change since the last one belong to the same question.
  void NoteWait(const std::string& prompt, int row, int column);
  void NoteKey(std::uint8_t key);
  // Something other than a bell was written to the screen.
  void NoteOutput();

  // The DOS service made or renamed a file of this host name in the current directory.
  void NoteFile(const std::string& host_name);

  // Tags the sector writes that reach a drive until the next call ("int13", "int26").
  std::string service = "int13";

  std::vector<RecordedFinding> findings;
  std::vector<RecordedSectorWrite> sector_writes;
  std::vector<RecordedMemoryWrite> memory_writes;
  std::vector<RecordedQuestion> questions;
  std::vector<RecordedError> errors;
  std::vector<std::string> files;  // host names in the current directory, in first-made order
  std::string cwd;                 // the current directory when the run began

 private:
  struct ReadResult {
    std::string request;
    bool ok = false;
  };
  std::vector<ReadResult> reads_;
  std::uint64_t sequence_ = 0;
  bool pending_extended_ = false;  // the last key was 00h: the next is its scan code
  bool output_since_key_ = false;
};

// The --keys notation of one key byte; `extended` when it is the scan code after a 00h.
std::string KeyNotation(std::uint8_t key, bool extended);

}  // namespace pc::host
