// Drive classification from the media byte and the drive parameter block that DOS reports.
#include "trawler/drive_class.h"

#include "platform/api/bios.h"
#include "platform/layout/bpb.h"
#include "trawler/text.h"

namespace trawler {
namespace {

// Media descriptor bytes.
constexpr std::uint8_t kMedia360K = 0xFD;  // also used by other double-sided formats
constexpr std::uint8_t kMediaFirstDiskette = 0xF9;
constexpr std::uint8_t kMedia1440K = 0xF0;

// A 360 KB diskette's FAT is 2 sectors long; an FDh medium with any other FAT length is not one.
constexpr std::uint8_t kFat360KSectors = 2;

// Highest cluster numbers (data clusters + 1) of the standard diskette formats. 1423 is the
// 720 KB figure that some formatters give the 3.5-inch medium with one sector per cluster.
constexpr std::uint16_t kHighest360K = 355;
constexpr std::uint16_t kHighest720K = 714;
constexpr std::uint16_t kHighest720KSmallClusters = 1423;
constexpr std::uint16_t kHighest1200K = 2372;
constexpr std::uint16_t kHighest1440K = 2848;

// AL = FFh: DOS knows no such drive.
constexpr std::uint8_t kDosInvalidDrive = 0xFF;

}  // namespace

DriveKind ClassifyDrive(std::uint8_t letter, std::uint8_t& physical) {
  physical = letter;
  const std::uint8_t upper = UpCaseChar(letter);
  if (upper < 'A' || upper > 'Z') return DriveKind::InvalidDrive;
  const auto number = static_cast<std::uint8_t>(upper - 'A' + 1);

  const pc::AllocationInfo alloc = pc::DosGetAllocationInfo(number);
  // Without a drive DOS gives no media address, so there is no byte to read; a drive that still
  // has a parameter block then counts as a medium of unknown kind.
  const bool have_media = alloc.al != kDosInvalidDrive;
  const std::uint8_t media = alloc.media;

  const pc::DpbResult dpb = pc::DosGetDriveParameterBlock(number);
  if (dpb.al == kDosInvalidDrive) return DriveKind::InvalidDrive;
  const std::uint8_t dpb_drive = dpb.dpb[pc::kDpbDrive];
  const std::uint8_t fat_count = dpb.dpb[pc::kDpbFatCount];
  const std::uint16_t highest = pc::Get16(dpb.dpb, pc::kDpbHighestCluster);
  // The low byte in every version: before DOS 4.00 the field is one byte.
  const std::uint8_t fat_sectors = dpb.dpb[pc::kDpbSectorsPerFat];

  if (dpb_drive != number - 1) {
    physical = static_cast<std::uint8_t>('A' + dpb_drive);
    return DriveKind::SubstitutedDrive;
  }
  if (fat_count == 1) return DriveKind::SingleFatDrive;
  if (!have_media) return DriveKind::OtherMedia;
  if (media == pc::layout::kMediaFixedDisk) return DriveKind::FixedDisk;
  if (media == kMedia360K && fat_sectors != kFat360KSectors) return DriveKind::MediaFDOther;
  if (media >= kMediaFirstDiskette) {
    switch (highest) {
      case kHighest360K:
        return DriveKind::Floppy360K;
      case kHighest720K:
      case kHighest720KSmallClusters:
        return DriveKind::Floppy720K;
      case kHighest1200K:
        return DriveKind::Floppy1200K;
      default:
        return DriveKind::FloppyOther;
    }
  }
  if (media == kMedia1440K && highest == kHighest1440K) return DriveKind::Floppy1440K;
  return DriveKind::OtherMedia;
}

}  // namespace trawler
