// The PC's four drive slots: two diskette drives and two fixed disks, each with the BIOS drive
// number that INT 13h serves it under. Every per-drive array of the machine (its drives, their
// images and copies) is indexed by slot, in the order of this table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/api/bios.h"
#include "platform/devices/disk_medium.h"

namespace pc {

struct DriveSlot {
  std::uint8_t bios_drive;  // DL of INT 13h
  MediaKind kind;
  // The slot's letter: A: and B: are DOS's letters of the diskette drives; DOS gives C: and D:
  // to the first FAT partitions of 80h and 81h when each disk has one.
  char letter;
};

inline constexpr std::size_t kSlotA = 0, kSlotB = 1, kSlotC = 2, kSlotD = 3;

inline constexpr std::array<DriveSlot, 4> kDriveSlots{{
    {kDriveA, MediaKind::Diskette, 'A'},
    {kDriveB, MediaKind::Diskette, 'B'},
    {kFirstFixedDisk, MediaKind::FixedDisk, 'C'},
    {kSecondFixedDisk, MediaKind::FixedDisk, 'D'},
}};

inline constexpr std::size_t kDriveSlotCount = kDriveSlots.size();

static_assert(kDriveSlots[kSlotA].letter == 'A' && kDriveSlots[kSlotB].letter == 'B' &&
              kDriveSlots[kSlotC].letter == 'C' && kDriveSlots[kSlotD].letter == 'D');

// The slot of a BIOS drive number; none for a drive the PC does not have (02h, 82h ...).
constexpr std::optional<std::size_t> SlotOfBiosDrive(std::uint8_t bios_drive) {
  for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
    if (kDriveSlots[slot].bios_drive == bios_drive) return slot;
  }
  return std::nullopt;
}

}  // namespace pc
