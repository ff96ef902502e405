// Building a run from its config, and what the run hears from its machine.
#include "platform/run/machine_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/api/bios.h"
#include "platform/host/files/local_files.h"
#include "platform/run/command_output.h"
#include "platform/run/drive_options.h"
#include "platform/run/recorded_disk.h"

namespace pc {

using host::NamedFile;

namespace {

// "C:\\TRAWLER.EXE" -> "TRAWLER", the name a journal keeps.
std::string ProgramNameOf(const std::string& program_path) {
  std::string name = program_path.substr(program_path.find_last_of('\\') + 1);
  return name.substr(0, name.find('.'));
}

}  // namespace

std::unique_ptr<MachineRun> BuildMachine(const MachineConfig& config, HostError& error) {
  auto run = std::make_unique<MachineRun>();
  MachineRun* m = run.get();
  Machine& pc = m->machine;
  pc.command_tail = config.command_tail;
  pc.program_path = config.program_path;
  pc.read_only = config.read_only;
  m->hooks = config.hooks;
  std::array<NamedFile, kDriveSlotCount> images, copies;
  for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
    images[slot] = {std::string(kDriveOptions[slot].image), config.drives[slot].image};
    copies[slot] = {std::string(kDriveOptions[slot].copy), config.drives[slot].copy};
    m->copy_paths[slot] = config.drives[slot].copy;
  }
  if (std::optional<HostError> refused = host::CheckCopyTargets(images, copies)) {
    error = *refused;
    return nullptr;
  }
  for (std::size_t slot = 0; slot < pc.drives.size(); ++slot) {
    const DriveConfig& drive = config.drives[slot];
    if (drive.image.empty()) continue;
    std::unique_ptr<host::DiskImage> image =
        host::DiskImage::Open(drive.image, kDriveSlots[slot].kind, drive.geometry, error, m);
    if (!image) return nullptr;
    // A copy asked for keeps the writes apart from the image, beneath the record of them.
    if (!m->copy_paths[slot].empty()) {
      auto overlay = std::make_unique<host::OverlayDiskImage>(std::move(image));
      m->overlays[slot] = overlay.get();
      image = std::move(overlay);
    }
    // Every write of the run passes here: recorded, and under --read-only never let through.
    pc.drives[slot] = host::RecordedDisk(std::move(image), kDriveSlots[slot].bios_drive,
                                         config.read_only, m->record);
  }
  if (!config.memory.empty()) {
    pc.memory = host::OpenMemoryImage(config.memory, error, config.read_only, m);
    if (!pc.memory) return nullptr;
    host::MemoryFile& file = m->memory_file.emplace();
    file.path = config.memory;
    if (::stat(config.memory.c_str(), &file.identity) == 0) {
      file.size = static_cast<std::uint64_t>(file.identity.st_size);
    }
  } else {
    pc.memory = host::EmptyMemory();
  }
  pc.memory->set_base_memory_kb(config.memory_kb);
  // Checked before any output is made: a trace named like the image would replace it.
  m->input_files = InputFilesOf(config);
  if (std::optional<HostError> same = host::CheckOutputs(m->input_files, OutputFilesOf(config))) {
    error = *same;
    return nullptr;
  }
  if (!config.no_undo && !config.read_only) {
    m->journal =
        std::make_unique<host::UndoJournal>(config.undo, ProgramNameOf(config.program_path));
    for (std::size_t slot = 0; slot < pc.drives.size(); ++slot) {
      const std::string& path = config.drives[slot].image;
      if (!path.empty()) m->journal->Expect(kDriveSlots[slot].bios_drive, path);
    }
    if (m->memory_file) m->journal->Expect(host::kUndoMemoryTarget, config.memory);
  }
  if (!config.trace.empty() && !m->trace.OpenFile(config.trace, error)) return nullptr;
  if (config.trace_in_memory) m->trace.KeepInMemory();
  pc.folder = host::CurrentDirectory();
  pc.dos = dos::DosDrives::Create(pc, config.dos);
  pc.console = host::CreateConsole(config.console, error);
  if (!pc.console) return nullptr;
  return run;
}

std::vector<NamedFile> InputFilesOf(const MachineConfig& config) {
  std::vector<NamedFile> inputs;
  for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
    const std::string& path = config.drives[slot].image;
    if (!path.empty()) inputs.push_back({std::string(kDriveOptions[slot].image), path});
  }
  if (!config.memory.empty()) inputs.push_back({"--memory", config.memory});
  return inputs;
}

std::vector<NamedFile> OutputFilesOf(const MachineConfig& config) {
  std::vector<NamedFile> outputs;
  if (!config.trace.empty()) outputs.push_back({"--trace", config.trace});
  if (!config.console.speaker_wav.empty()) {
    outputs.push_back({"--speaker", config.console.speaker_wav});
  }
  if (!config.undo.empty() && !config.no_undo) outputs.push_back({"--undo", config.undo});
  outputs.insert(outputs.end(), config.outputs.begin(), config.outputs.end());
  for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
    const std::string& path = config.drives[slot].copy;
    if (!path.empty()) outputs.push_back({std::string(kDriveOptions[slot].copy), path});
  }
  return outputs;
}

void MachineRun::Notice(std::string line, bool fails_run) {
  if (fails_run) notice_fails_run = true;
  // A request the program repeats fails the same way each time: one line says it.
  if (std::find(notices.begin(), notices.end(), line) == notices.end()) {
    notices.push_back(std::move(line));
  }
}

void MachineRun::Finding(RecordedFinding finding) {
  finding.sequence = record.NextSequence();
  record.findings.push_back(std::move(finding));
}

void MachineRun::MemoryWrite(RecordedMemoryWrite write) {
  write.sequence = record.NextSequence();
  record.memory_writes.push_back(std::move(write));
}

void MachineRun::EmptyDriveAsked(std::uint8_t bios_drive) {
  if (std::optional<std::size_t> slot = SlotOfBiosDrive(bios_drive)) {
    empty_drive_asked[*slot] = true;
  }
}

void MachineRun::PartitionRecordRead(std::uint8_t bios_drive) {
  if (bios_drive == kFirstFixedDisk || bios_drive == kSecondFixedDisk) {
    partition_record_read[bios_drive - kFirstFixedDisk] = true;
  }
}

// Keeps what a store into the memory file replaces in the undo journal first; false when the
// journal could not keep it (the store is then refused). A store into the machine's own memory,
// which no file holds, is not journaled.
bool MachineRun::BeforeMemoryStore(std::uint32_t linear, std::span<const std::uint8_t> before,
                                   std::span<const std::uint8_t> after) {
  if (journal == nullptr || !memory_file) return true;
  if (!journal->failure().empty()) return false;
  if (journal->Record(memory_file->identity, memory_file->size, memory_file->path, linear, before,
                      after, after.size())) {
    return true;
  }
  Notice(journal->failure() + "; the memory was not changed");
  return false;
}

std::string MachineRun::InputOptionNaming(const std::string& host_name) const {
  const host::NamedFile* image = host::InputNamedBy(host_name, input_files);
  return image == nullptr ? std::string() : image->option;
}

std::string SaveCopies(MachineRun& m, bool& failed) {
  std::string lines;
  m.copies.clear();
  for (std::size_t slot = 0; slot < m.overlays.size(); ++slot) {
    if (m.overlays[slot] == nullptr) continue;
    CopyOutcome outcome{std::string(kDriveOptions[slot].copy), m.copy_paths[slot]};
    if (m.overlays[slot]->written()) {
      HostError error;
      std::optional<host::SavedCopy> saved = host::SaveCopy(*m.overlays[slot], outcome.path, error);
      if (saved) {
        outcome.written = true;
        outcome.bytes = saved->bytes;
        outcome.bad_sectors = saved->bad_sectors;
        if (saved->bad_sectors != 0) {
          const bool one = saved->bad_sectors == 1;
          lines += outcome.option + " " + outcome.path + ": " +
                   Counted(saved->bad_sectors, "sector") + " that read with an error " +
                   (one ? "was saved as it read\n" : "were saved as they read\n");
        }
      } else {
        lines += outcome.option + " " + error.text + "; the image is unchanged\n";
        failed = true;
      }
    }
    m.copies.push_back(outcome);
  }
  return lines;
}

MachineScope::MachineScope(MachineRun& run)
    : previous_machine_(SetCurrent(&run.machine)), previous_journal_(host::ActiveWriteJournal()) {
  host::SetActiveWriteJournal(run.journal.get());
}

MachineScope::~MachineScope() {
  SetCurrent(previous_machine_);
  host::SetActiveWriteJournal(previous_journal_);
}

}  // namespace pc
