// Building the simulated PC from its config, and the machine that services run on.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/api/bios.h"
#include "platform/run/recorded_disk.h"
#include "platform/pc/machine.h"

namespace pc {

using host::NamedFile;

namespace {

Machine* current_machine = nullptr;

// Machine::drives is indexed in the order of the BIOS drive numbers.
constexpr std::size_t kSlotA = 0, kSlotB = 1, kSlotC = 2, kSlotD = 3;

constexpr std::array<std::uint8_t, 4> kBiosDrives{kDriveA, kDriveB, kFirstFixedDisk,
                                                  kSecondFixedDisk};

// "C:\\TRAWLER.EXE" -> "TRAWLER", the name a journal keeps.
std::string ProgramNameOf(const std::string& program_path) {
  std::string name = program_path.substr(program_path.find_last_of('\\') + 1);
  return name.substr(0, name.find('.'));
}

}  // namespace

std::unique_ptr<Machine> BuildMachine(const MachineConfig& config, HostError& error) {
  auto m = std::make_unique<Machine>();
  m->command_tail = config.command_tail;
  m->program_path = config.program_path;
  m->hooks = config.hooks;
  m->read_only = config.read_only;
  struct DriveFile {
    const std::string& path;
    MediaKind kind;
    const std::optional<Geometry>& chs;
  };
  const DriveFile files[] = {{config.fda, MediaKind::Diskette, config.fda_format},
                             {config.fdb, MediaKind::Diskette, config.fdb_format},
                             {config.hda, MediaKind::FixedDisk, config.hda_chs},
                             {config.hdb, MediaKind::FixedDisk, config.hdb_chs}};
  static_assert(std::size(files) == std::tuple_size_v<decltype(m->drives)>);
  m->copy_paths = {config.fda_out, config.fdb_out, config.hda_out, config.hdb_out};
  if (std::string refused =
          host::CheckCopyTargets({config.fda, config.fdb, config.hda, config.hdb}, m->copy_paths);
      !refused.empty()) {
    error = {kExitBadUsage, refused};
    return nullptr;
  }
  for (std::size_t slot = 0; slot < m->drives.size(); ++slot) {
    if (files[slot].path.empty()) continue;
    std::unique_ptr<host::DiskImage> image =
        host::DiskImage::Open(files[slot].path, files[slot].kind, files[slot].chs, error);
    if (!image) return nullptr;
    // A copy asked for keeps the writes apart from the image, beneath the record of them.
    if (!m->copy_paths[slot].empty()) {
      auto overlay = std::make_unique<host::OverlayDiskImage>(std::move(image));
      m->overlays[slot] = overlay.get();
      image = std::move(overlay);
    }
    // Every write of the run passes here: recorded, and under --read-only never let through.
    m->drives[slot] =
        host::RecordedDisk(std::move(image), kBiosDrives[slot], config.read_only, m->record);
  }
  if (!config.memory.empty()) {
    m->memory = host::MemoryImage::Open(config.memory, error, config.read_only);
    if (!m->memory) return nullptr;
    host::MemoryFile& file = m->memory_file.emplace();
    file.path = config.memory;
    if (::stat(config.memory.c_str(), &file.identity) == 0) {
      file.size = static_cast<std::uint64_t>(file.identity.st_size);
    }
  } else {
    m->memory = host::MemoryImage::Empty();
  }
  m->memory->set_base_memory_kb(config.memory_kb);
  // Checked before any output is made: a trace named like the image would replace it.
  m->input_files = InputFilesOf(config);
  if (std::optional<HostError> same = host::CheckOutputs(m->input_files, OutputFilesOf(config))) {
    error = *same;
    return nullptr;
  }
  if (!config.no_undo && !config.read_only) {
    m->journal =
        std::make_unique<host::UndoJournal>(config.undo, ProgramNameOf(config.program_path));
    for (std::size_t slot = 0; slot < m->drives.size(); ++slot) {
      if (!files[slot].path.empty()) m->journal->Expect(kBiosDrives[slot], files[slot].path);
    }
    if (m->memory_file) m->journal->Expect(host::kUndoMemoryTarget, config.memory);
  }
  if (!config.trace.empty() && !m->trace.OpenFile(config.trace, error)) return nullptr;
  if (config.trace_in_memory) m->trace.KeepInMemory();
  m->dos = dos::DosDrives::Create(*m, config.dos);
  m->console = host::ConsoleDevice::Create(config.console, error);
  if (!m->console) return nullptr;
  return m;
}

std::vector<NamedFile> InputFilesOf(const MachineConfig& config) {
  std::vector<NamedFile> inputs;
  for (const NamedFile& input : {NamedFile{"--fda", config.fda}, NamedFile{"--fdb", config.fdb},
                                 NamedFile{"--hda", config.hda}, NamedFile{"--hdb", config.hdb},
                                 NamedFile{"--memory", config.memory}}) {
    if (!input.path.empty()) inputs.push_back(input);
  }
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
  for (const NamedFile& copy :
       {NamedFile{"--fda-out", config.fda_out}, NamedFile{"--fdb-out", config.fdb_out},
        NamedFile{"--hda-out", config.hda_out}, NamedFile{"--hdb-out", config.hdb_out}}) {
    if (!copy.path.empty()) outputs.push_back(copy);
  }
  return outputs;
}

void HostNotice(std::string line, bool fails_run) {
  if (current_machine == nullptr) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  if (fails_run) current_machine->notice_fails_run = true;
  // A request the program repeats fails the same way each time: one line says it.
  std::vector<std::string>& notices = current_machine->notices;
  if (std::find(notices.begin(), notices.end(), line) == notices.end()) {
    notices.push_back(std::move(line));
  }
}

void NoteUncertainDiskWrite() {
  if (current_machine != nullptr) current_machine->uncertain_disk_write = true;
}

std::string SaveCopies(Machine& m, bool& failed) {
  static constexpr std::array<const char*, 4> kCopyOptions{"--fda-out", "--fdb-out", "--hda-out",
                                                           "--hdb-out"};
  std::string lines;
  m.copies.clear();
  for (std::size_t slot = 0; slot < m.overlays.size(); ++slot) {
    if (m.overlays[slot] == nullptr) continue;
    CopyOutcome outcome{kCopyOptions[slot], m.copy_paths[slot]};
    if (m.overlays[slot]->written()) {
      std::string error;
      std::optional<host::SavedCopy> saved = host::SaveCopy(*m.overlays[slot], outcome.path, error);
      if (saved) {
        outcome.written = true;
        outcome.bytes = saved->bytes;
        outcome.bad_sectors = saved->bad_sectors;
        if (saved->bad_sectors != 0) {
          lines += outcome.option + " " + outcome.path + ": " + std::to_string(saved->bad_sectors) +
                   " sectors that read with an error were saved as they read\n";
        }
      } else {
        lines += outcome.option + " " + error + "; the image is unchanged\n";
        failed = true;
      }
    }
    m.copies.push_back(outcome);
  }
  return lines;
}

Machine& Current() {
  if (current_machine == nullptr) {
    std::fputs("internal error: a PC service was called with no machine running\n", stderr);
    std::abort();
  }
  return *current_machine;
}

MachineScope::MachineScope(Machine& machine) : previous_(current_machine) {
  current_machine = &machine;
  host::SetActiveUndoJournal(machine.journal.get());
}

MachineScope::~MachineScope() {
  current_machine = previous_;
  host::SetActiveUndoJournal(previous_ != nullptr ? previous_->journal.get() : nullptr);
}

void Machine::NoteEmptyDrive(std::uint8_t bios_drive) {
  for (std::size_t slot = 0; slot < kBiosDrives.size(); ++slot) {
    if (kBiosDrives[slot] == bios_drive) empty_drive_asked[slot] = true;
  }
}

host::DiskImage* Machine::Drive(std::uint8_t bios_drive) const {
  switch (bios_drive) {
    case kDriveA:
      return drives[kSlotA].get();
    case kDriveB:
      return drives[kSlotB].get();
    case kFirstFixedDisk:
      return drives[kSlotC].get();
    case kSecondFixedDisk:
      return drives[kSlotD].get();
    default:
      return nullptr;
  }
}

}  // namespace pc
