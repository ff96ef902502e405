// What a simulated PC is built from: its drives, memory, DOS, console and trace, as plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/devices/disk_medium.h"
#include "platform/devices/drive_slots.h"
#include "platform/pc/dos/dos.h"
#include "platform/host/console/console_device.h"
#include "platform/internal_only.h"  // the platform's own: no program includes it
#include "platform/host/files/output_file.h"
#include "platform/run/test_hooks.h"

namespace pc {

// One drive of the machine, in its slot of devices/drive_slots.h; all empty: no disk in it.
struct DriveConfig {
  std::string image = {};  // the image file or device (--fda ...)
  // The copy (--fda-out ...): the drive is served read-only, its writes kept apart, and the
  // whole drive saved to this file when the run ends after a write; empty: written in place.
  std::string copy = {};
  // The geometry given by hand. A fixed disk's C,H,S (--hda-chs), else from the partition table;
  // a diskette's format (--fda-format), for a truncated or padded dump whose boot sector has no
  // usable BPB, else from the image size or its BPB.
  std::optional<Geometry> geometry = {};
};

// Every field has a default, so that a test names only what it needs:
//   BuildMachine({.memory = image, .console = {.keys = "Y"}}, error)
struct MachineConfig {
  std::array<DriveConfig, kDriveSlotCount> drives = {};  // by slot: 00h, 01h, 80h, 81h
  std::string memory = {};                      // a memory image file; empty: 640 KB of zeros
  std::optional<std::uint16_t> memory_kb = {};  // the base memory the BIOS reports instead
  dos::DosConfig dos = {};
  host::ConsoleDevice::Options console = {};  // scripted by default: keys from console.keys only
  std::string trace = {};                     // the trace file, or empty
  bool trace_in_memory = false;               // also keep the trace lines in Machine::trace
  // Every other file the run writes (a report, a journal, a clean copy), held with the trace and
  // the speaker file to the rule that no output is an image or another output.
  std::vector<host::NamedFile> outputs = {};
  std::string command_tail = {};  // code page 437, at most 126 bytes
  std::string program_path = "C:\\PROGRAM.EXE";
  bool read_only = false;  // --read-only: no image, device or memory file is opened for writing
  // The undo journal (undo_journal.h): --undo FILE, or empty for a new file in the default
  // folder; off with --no-undo.
  std::string undo = {};
  bool no_undo = false;
  TestHooks hooks = {};
};

}  // namespace pc
