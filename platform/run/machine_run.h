// A run of a program: the simulated PC, and what the run keeps around it (the record for the
// report, the undo journal, the trace, the lines for stderr, the copies asked for). The PC tells
// it what happened through RunEvents; only the run knows all of it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/devices/run_events.h"
#include "platform/host/files/output_file.h"
#include "platform/host/files/trace.h"
#include "platform/host/media/image_overlay.h"
#include "platform/host/media/memory_image.h"
#include "platform/internal_only.h"
#include "platform/pc/machine.h"
#include "platform/run/machine_config.h"
#include "platform/run/run_record.h"
#include "platform/run/test_hooks.h"
#include "platform/run/undo_journal.h"

namespace pc {

class MachineRun final : public RunEvents {
 public:
  // The machine tells this run what happens, and traces into its trace.
  MachineRun() {
    machine.events = this;
    machine.trace = &trace;
  }
  MachineRun(const MachineRun&) = delete;
  MachineRun& operator=(const MachineRun&) = delete;

  Machine machine;
  host::Trace trace;
  host::RunRecord record;  // what the run did, for --report
  // What every write of the run replaces (null: --no-undo). Made into a file at the first write.
  std::unique_ptr<host::UndoJournal> journal;
  // The memory file, whose stores go to the journal; empty: the machine's own memory.
  std::optional<host::MemoryFile> memory_file;
  TestHooks hooks;
  // The drive and memory images with their options: no file the run writes may be one of them.
  std::vector<host::NamedFile> input_files;
  // Lines for stderr at the end of the run, from below the services.
  std::vector<std::string> notices;
  bool notice_fails_run = false;
  // What the run asked of drives that have no image, and which fixed disks' partition records
  // (cylinder 0, head 0, sector 1) it read: for the lines that say what the screen cannot.
  std::array<bool, kDriveSlotCount> empty_drive_asked{};  // by slot, as Machine::drives
  std::array<bool, 2> partition_record_read{};            // 80h, 81h
  bool uncertain_write = false;

  // The copies asked for (--fda-out ...), by drive slot: the file, and the drive's overlay (owned
  // by the machine's drives); null where none was asked for.
  std::array<std::string, kDriveSlotCount> copy_paths;
  std::array<host::OverlayDiskImage*, kDriveSlotCount> overlays{};
  // What became of each copy, filled in by SaveCopies when the run has ended.
  std::vector<CopyOutcome> copies;

  // RunEvents
  void Notice(std::string line, bool fails_run = false) override;
  void UncertainDiskWrite() override { uncertain_write = true; }
  bool uncertain_disk_write() const override { return uncertain_write; }
  void Finding(RecordedFinding finding) override;
  void Error(RecordedError error) override { record.errors.push_back(std::move(error)); }
  void SectorRead(const std::string& request, bool ok) override { record.NoteRead(request, ok); }
  void WritesBy(std::string_view service) override { record.service = service; }
  void MemoryWrite(RecordedMemoryWrite write) override;
  void KeyWait(const std::string& prompt, int row, int column) override {
    record.NoteWait(prompt, row, column);
  }
  void Key(std::uint8_t key) override { record.NoteKey(key); }
  void ScreenOutput() override { record.NoteOutput(); }
  void FileMade(const std::string& host_name) override { record.NoteFile(host_name); }
  void EmptyDriveAsked(std::uint8_t bios_drive) override;
  void PartitionRecordRead(std::uint8_t bios_drive) override;
  bool BeforeMemoryStore(std::uint32_t linear, std::span<const std::uint8_t> before,
                         std::span<const std::uint8_t> after) override;
  std::string InputOptionNaming(const std::string& host_name) const override;
  int FileFault(std::string_view operation) override {
    return hooks.file_fault ? hooks.file_fault(operation) : 0;
  }
  void BeforeKeyWait(const ConsoleDevice& console) override {
    if (hooks.before_key_wait) hooks.before_key_wait(console);
  }
};

// The run of `config`: every file it names opened (before the screen is touched), the memory
// set, the DOS started over the drives. Null with `error` when a file cannot be used.
std::unique_ptr<MachineRun> BuildMachine(const MachineConfig& config, HostError& error);

// The files of `config` that the run reads (the drive and memory images), and those it writes
// (the trace, the speaker file, config.outputs), with their options.
std::vector<host::NamedFile> InputFilesOf(const MachineConfig& config);
std::vector<host::NamedFile> OutputFilesOf(const MachineConfig& config);

// Saves every drive that has a copy asked for and was written, into MachineRun::copies; returns
// the lines for stderr (a copy that could not be saved, sectors saved as they read) and sets
// `failed` when a copy could not be saved.
std::string SaveCopies(MachineRun& run, bool& failed);

// Makes the run's machine the current one, and its journal the one image writes go through, for
// the scope's life (the run loop, and tests that call services directly).
class MachineScope {
 public:
  explicit MachineScope(MachineRun& run);
  ~MachineScope();
  MachineScope(const MachineScope&) = delete;
  MachineScope& operator=(const MachineScope&) = delete;

 private:
  Machine* previous_machine_;
  host::WriteJournal* previous_journal_;
};

}  // namespace pc
