// The simulated PC while a program runs: its drives, memory, console, DOS and trace, over the
// device interfaces of platform/devices/. What the run keeps around it (the record, the undo
// journal, the lines for stderr) it hears of through `events` and never holds here.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/devices/console_device.h"
#include "platform/devices/disk_medium.h"
#include "platform/devices/drive_slots.h"
#include "platform/devices/file_folder.h"
#include "platform/devices/memory.h"
#include "platform/devices/run_events.h"
#include "platform/devices/trace_sink.h"
#include "platform/internal_only.h"
#include "platform/pc/dos/dos.h"
#include "platform/pc/dos/files.h"

namespace pc {

struct Machine {
  // By slot (devices/drive_slots.h): 00h, 01h, 80h, 81h; null where the drive holds no image.
  std::array<std::unique_ptr<DiskMedium>, kDriveSlotCount> drives;
  std::unique_ptr<MemoryDevice> memory;
  std::unique_ptr<ConsoleDevice> console;
  std::unique_ptr<dos::DosDrives> dos;
  std::unique_ptr<FileFolder> folder;  // where the DOS file services keep their files
  dos::FileTable dos_files;
  TraceSink* trace = nullptr;   // never null while a program runs
  RunEvents* events = nullptr;  // never null while a program runs
  bool read_only = false;       // --read-only: no image, device or memory file is ever written
  std::string command_tail;     // code page 437, at most 126 bytes
  std::string program_path;     // "C:\VELDON.EXE"

  // The medium behind a BIOS drive number, or null (no such drive, or no image in it).
  DiskMedium* Drive(std::uint8_t bios_drive) const;
  // The program let the world move (a key wait, a pause): every drive forgets what it read.
  void ForgetDiskReads();
};

// The machine of the running program: what the services of platform/api/ act on. Only valid
// while a program runs (or a scope of the run's makes one current).
Machine& Current();
// Makes `machine` the current one (null: none); returns the one before.
Machine* SetCurrent(Machine* machine);

}  // namespace pc
