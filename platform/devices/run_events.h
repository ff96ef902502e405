// What the PC tells the run it is part of, and how a run ends from wherever the program is.
//
// The services and the back ends below them never see the run: they report what happened through
// RunEvents (the run keeps the record, the journal and the lines for stderr), and they end the
// program by throwing ProgramEnd.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/internal_only.h"
#include "platform/layout/chs.h"

namespace pc {

class ConsoleDevice;

// Thrown to end the run from wherever the program is (DOS terminate, Ctrl-Break, a used-up key
// script, a warm restart, a terminal that failed); caught only by the run loop.
struct ProgramEnd {
  int exit_code = 0;
  std::string message;  // for stderr, empty for a normal end
  // The ends that the exit code alone does not tell apart, for the report.
  enum class Kind : std::uint8_t { Other, WarmReboot, Abort };
  Kind kind = Kind::Other;
};

// A finding a program marked, placed on its drive.
struct RecordedFinding {
  std::string virus;   // code page 437, as shown
  std::string record;  // "partition", "boot", "memory"
  std::optional<std::uint8_t> bios_drive;
  std::uint32_t medium = 0;  // the drive's medium_number when it was found
  std::optional<char> dos_letter;
  std::optional<std::uint64_t> lba;
  std::optional<layout::ChsAddress> chs;
  std::uint64_t signature_offset = 0;
  std::optional<std::uint32_t> address;  // linear, for "memory"
  std::uint32_t signature_length = 0;    // for "memory": the bytes that a store must touch
  struct Hidden {
    std::uint8_t bios_drive = 0;
    layout::ChsAddress chs;
    std::optional<std::uint64_t> lba;  // null when the address lies outside the drive
    unsigned count = 0;
  };
  std::optional<Hidden> hidden;
  std::uint64_t sequence = 0;
};

// A request that failed, or a failure of the host under one.
struct RecordedError {
  std::string source;   // "int13", "int25", "int26", "dos", "host"
  std::string request;  // "read", "write", "create", ...
  std::optional<std::uint8_t> bios_drive;
  std::optional<std::uint64_t> lba;
  std::optional<char> dos_letter;
  std::optional<std::uint32_t> status;
  std::string message;
};

// A store into memory, with the bytes before and after it.
struct RecordedMemoryWrite {
  std::uint32_t address = 0;  // linear
  std::vector<std::uint8_t> before;
  std::vector<std::uint8_t> after;
  std::string result;  // "stored", "changed", "refused"
  std::uint64_t sequence = 0;
};

class RunEvents {
 public:
  virtual ~RunEvents() = default;

  // From below the services: a line (without the program's name) for stderr at the end of the
  // run; with `fails_run`, a run that would end with 0 ends with kExitCannotOpen.
  virtual void Notice(std::string line, bool fails_run = false) = 0;
  // A disk write whose outcome could not be told: what the program would drop for a failed
  // write (a backup) may be the only copy of what the disk held.
  virtual void UncertainDiskWrite() = 0;
  virtual bool uncertain_disk_write() const = 0;

  // What the services saw, for the run's record.
  virtual void Finding(RecordedFinding finding) = 0;
  virtual void Error(RecordedError error) = 0;
  // A read request, identified by its service and address: a retry of the same request replaces
  // the result of the one before.
  virtual void SectorRead(const std::string& request, bool ok) = 0;
  // The service under which the sector writes that follow reach a drive ("int13", "int26").
  virtual void WritesBy(std::string_view service) = 0;
  virtual void MemoryWrite(RecordedMemoryWrite write) = 0;
  // A wait for a key with the cursor behind `prompt`; the key read; a change of the screen other
  // than a bell.
  virtual void KeyWait(const std::string& prompt, int row, int column) = 0;
  virtual void Key(std::uint8_t key) = 0;
  virtual void ScreenOutput() = 0;
  // The DOS file service made or renamed a file of this host name in the current directory.
  virtual void FileMade(const std::string& host_name) = 0;
  // A request found no image in this drive; the partition record of a fixed disk was read.
  virtual void EmptyDriveAsked(std::uint8_t bios_drive) = 0;
  virtual void PartitionRecordRead(std::uint8_t bios_drive) = 0;

  // Before a store of `after` over `before` at `linear` in a memory the run keeps in a file:
  // false when the store must not be made (what it replaces could not be kept for undoing it).
  virtual bool BeforeMemoryStore(std::uint32_t linear, std::span<const std::uint8_t> before,
                                 std::span<const std::uint8_t> after) = 0;
  // The option that named `host_name` as a drive or memory image ("--fda"), or empty: such a
  // file is never made or replaced by the DOS file services.
  virtual std::string InputOptionNaming(const std::string& host_name) const = 0;

  // The seams a test may set: an errno for a DOS file operation ("create", "write", ...), and a
  // call before each key wait with the screen as it stands.
  virtual int FileFault(std::string_view /*operation*/) { return 0; }
  virtual void BeforeKeyWait(const ConsoleDevice& /*console*/) {}
};

}  // namespace pc
