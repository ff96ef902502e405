// What kind of drive a letter names, and which drive letter DOS really serves behind it.
#pragma once

#include <cstdint>

namespace trawler {

enum class DriveKind : std::uint8_t {
  Floppy360K = 0,        // media F9h-FFh, highest cluster 355
  Floppy720K = 1,        // media F9h-FFh, highest cluster 714 or 1423
  Floppy1200K = 2,       // media F9h-FFh, highest cluster 2372
  Floppy1440K = 3,       // media F0h, highest cluster 2848
  FloppyOther = 4,       // media F9h-FFh, any other highest cluster
  MediaFDOther = 5,      // media FDh and a FAT that is not 2 sectors long
  FixedDisk = 6,         // media F8h
  SingleFatDrive = 7,    // one FAT (a RAM disk)
  SubstitutedDrive = 8,  // DOS serves the letter from another drive
  OtherMedia = 9,        // any other media byte below F9h
  InvalidDrive = 10,     // not a letter, or no drive parameter block
};

// Asks DOS for the media byte (AH=1Ch) and drive parameter block (AH=32h) of `letter` (either
// case). `physical` receives `letter` as passed, or the host's letter for a substituted drive.
DriveKind ClassifyDrive(std::uint8_t letter, std::uint8_t& physical);

}  // namespace trawler
