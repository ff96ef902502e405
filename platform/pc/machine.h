// The simulated PC while a program runs: its drives, memory, console, DOS and trace, over the
// host back ends that hold them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/dos/dos.h"
#include "platform/pc/dos/files.h"
#include "platform/host/console/console_device.h"
#include "platform/host/media/disk_image.h"
#include "platform/internal_only.h"  // the platform's own: no program includes it
#include "platform/host/media/image_overlay.h"
#include "platform/host/media/memory_image.h"
#include "platform/run/run_record.h"
#include "platform/run/test_hooks.h"
#include "platform/host/files/trace.h"
#include "platform/run/undo_journal.h"
#include "platform/api/program.h"
#include "platform/run/machine_config.h"

namespace pc {

// Thrown to end the run from wherever the program is (DOS terminate, Ctrl-Break, a used-up key
// script, a warm restart); caught only by the host's run loop.
struct ProgramEnd {
  int exit_code = 0;
  std::string message;  // for stderr, empty for a normal end
  // The ends that the exit code alone does not tell apart, for the report.
  enum class Kind : std::uint8_t { Other, WarmReboot, Abort };
  Kind kind = Kind::Other;
};

struct Machine {
  // Indexed by DriveSlot: 00h, 01h, 80h, 81h.
  std::array<std::unique_ptr<host::DiskImage>, 4> drives;
  std::unique_ptr<host::MemoryImage> memory;
  std::unique_ptr<host::ConsoleDevice> console;
  std::unique_ptr<dos::DosDrives> dos;
  dos::FileTable dos_files;
  host::Trace trace;
  host::RunRecord record;  // what the run did, for --report
  // What every write of the run replaces (null: --no-undo). Made into a file at the first write.
  std::unique_ptr<host::UndoJournal> journal;
  // The memory file, whose stores go to the journal; empty: the machine's own memory.
  std::optional<host::MemoryFile> memory_file;
  bool read_only = false;    // --read-only: no image, device or memory file is ever written
  std::string command_tail;  // code page 437, at most 126 bytes
  std::string program_path;  // "C:\VELDON.EXE"
  TestHooks hooks;
  // The drive and memory images with their options: no file the run writes may be one of them.
  std::vector<host::NamedFile> input_files;
  // Lines for stderr at the end of the run, from below the services (HostNotice).
  std::vector<std::string> notices;
  bool notice_fails_run = false;
  // What the run asked of drives that have no image, and which fixed disks' partition records
  // (cylinder 0, head 0, sector 1) it read: for the lines that say what the screen cannot.
  std::array<bool, 4> empty_drive_asked{};      // by slot, as `drives`
  std::array<bool, 2> partition_record_read{};  // 80h, 81h
  // A disk write's outcome could not be told: what the program would drop for a failed write
  // (a backup) may be the only copy of what the disk held.
  bool uncertain_disk_write = false;

  // The copies asked for (--fda-out ...), by drive slot: the file, and the drive's overlay (owned
  // by `drives`); null where none was asked for.
  std::array<std::string, 4> copy_paths;
  std::array<host::OverlayDiskImage*, 4> overlays{};
  // What became of each copy, filled in by SaveCopies when the run has ended.
  std::vector<CopyOutcome> copies;

  // The image behind a BIOS drive number, or null (no such drive, or no image in it).
  host::DiskImage* Drive(std::uint8_t bios_drive) const;
  // A request found no image in this drive (00h, 01h, 80h, 81h).
  void NoteEmptyDrive(std::uint8_t bios_drive);
};

// The simulated PC of `config`: every file it names opened (before the screen is touched), the
// memory set, the DOS started over the drives. Null with `error` when a file cannot be used.
std::unique_ptr<Machine> BuildMachine(const MachineConfig& config, HostError& error);

// The files of `config` that the run reads (the drive and memory images), and those it writes
// (the trace, the speaker file, config.outputs), with their options.
std::vector<host::NamedFile> InputFilesOf(const MachineConfig& config);
std::vector<host::NamedFile> OutputFilesOf(const MachineConfig& config);

// A line (without the program's name) for stderr at the end of the run; at once when no machine
// runs. With `fails_run`, a run that would end with 0 ends with kExitCannotOpen.
void HostNotice(std::string line, bool fails_run = false);
// A disk write whose outcome could not be told (see Machine::uncertain_disk_write).
void NoteUncertainDiskWrite();
// Saves every drive that has a copy asked for and was written, into Machine::copies; returns the
// lines for stderr (a copy that could not be saved, sectors saved as they read) and sets
// `failed` when a copy could not be saved.
std::string SaveCopies(Machine& machine, bool& failed);

// The machine of the running program. Only valid while a program runs (or a MachineScope lives).
Machine& Current();

// Makes `machine` the current one for the scope's life (tests that call services directly).
class MachineScope {
 public:
  explicit MachineScope(Machine& machine);
  ~MachineScope();
  MachineScope(const MachineScope&) = delete;
  MachineScope& operator=(const MachineScope&) = delete;

 private:
  Machine* previous_;
};

}  // namespace pc
