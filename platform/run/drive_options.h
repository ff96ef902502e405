// The command line's names of the drive slots (QEMU's: --fda, --fdb, --hda, --hdb), by slot of
// devices/drive_slots.h: what the options, the help, the checks of the files and the lines for
// stderr call each drive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/devices/drive_slots.h"
#include "platform/internal_only.h"  // the platform's own: no program includes it

namespace pc {

struct DriveOptionNames {
  std::string_view image;  // "--fda": the image file or device in the drive
  std::string_view copy;   // "--fda-out": the drive saved there, the image left as it is
  // The geometry by hand: a diskette's format by its size ("--fda-format"), a fixed disk's C,H,S
  // ("--hda-chs").
  std::string_view geometry;
};

inline constexpr std::array<DriveOptionNames, kDriveSlotCount> kDriveOptions{{
    {"--fda", "--fda-out", "--fda-format"},
    {"--fdb", "--fdb-out", "--fdb-format"},
    {"--hda", "--hda-out", "--hda-chs"},
    {"--hdb", "--hdb-out", "--hdb-chs"},
}};

// The drive as a user knows it: "A:" for a diskette drive, "fixed disk 80h" for a fixed disk,
// whose letters come from its partitions.
inline std::string DriveName(std::size_t slot) {
  const DriveSlot& drive = kDriveSlots[slot];
  if (drive.kind == MediaKind::Diskette) return std::string{drive.letter, ':'};
  char name[24];
  std::snprintf(name, sizeof name, "fixed disk %02Xh", unsigned{drive.bios_drive});
  return name;
}

}  // namespace pc
