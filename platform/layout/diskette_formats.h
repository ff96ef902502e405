// The standard diskette formats, one table: what the disk images are recognised by (their size)
// and what DOS assumes of each (its BPB) when a boot record tells nothing usable.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/api/bios.h"
#include "platform/layout/boot_sector.h"
#include "platform/layout/bpb.h"

namespace pc::layout {

// The drive types of the generic IOCTL's device parameters, by the diskette drive they name.
inline constexpr std::uint8_t kDeviceType360K = 0;  // 5.25-inch double density (160K-360K media)
inline constexpr std::uint8_t kDeviceType1200K = 1;
inline constexpr std::uint8_t kDeviceType720K = 2;
inline constexpr std::uint8_t kDeviceType1440K = 7;
inline constexpr std::uint8_t kDeviceType2880K = 9;

struct DisketteFormat {
  std::string_view name;  // as the user knows it: "360K", "1.44M"
  std::uint32_t kilobytes;
  std::uint16_t cylinders;
  std::uint16_t heads;
  std::uint16_t sectors_per_track;
  std::uint8_t media;  // media descriptor, in the BPB and the first byte of each FAT
  std::uint8_t sectors_per_cluster;
  std::uint16_t root_entries;
  std::uint16_t sectors_per_fat;
  std::uint16_t reserved_sectors;
  std::uint8_t fat_count;
  std::uint8_t device_type;  // the drive that reads it at its highest capacity
  // DOS takes this format for the media byte in the first byte of the FAT when the boot record
  // has no usable BPB, as after many boot infections, which overwrite it, and the drive's own
  // format carries another media byte (F9h names two; the image's size tells them apart). A
  // 2.88M medium is known only in a 2.88M drive.
  bool by_media;

  constexpr std::uint64_t bytes() const { return std::uint64_t{kilobytes} * 1024; }
  constexpr std::uint32_t total_sectors() const {
    return std::uint32_t{cylinders} * heads * sectors_per_track;
  }
};

// A new format is one more row; the checks below and the tests of tests/layout hold it to the
// field's tools.
inline constexpr std::array<DisketteFormat, 8> kDisketteFormats{{
    // name   KB    C   H  S   media  spc root FAT res FATs device type       by media
    {"160K", 160, 40, 1, 8, 0xFE, 1, 64, 1, 1, 2, kDeviceType360K, true},
    {"180K", 180, 40, 1, 9, 0xFC, 1, 64, 2, 1, 2, kDeviceType360K, true},
    {"320K", 320, 40, 2, 8, 0xFF, 2, 112, 1, 1, 2, kDeviceType360K, true},
    {"360K", 360, 40, 2, 9, 0xFD, 2, 112, 2, 1, 2, kDeviceType360K, true},
    {"720K", 720, 80, 2, 9, 0xF9, 2, 112, 3, 1, 2, kDeviceType720K, true},
    {"1.2M", 1200, 80, 2, 15, 0xF9, 1, 224, 7, 1, 2, kDeviceType1200K, true},
    {"1.44M", 1440, 80, 2, 18, 0xF0, 1, 224, 9, 1, 2, kDeviceType1440K, true},
    {"2.88M", 2880, 80, 2, 36, 0xF0, 2, 240, 9, 1, 2, kDeviceType2880K, false},
}};

// The BPB DOS gives a medium of format `f`.
constexpr Bpb BpbOf(const DisketteFormat& f) {
  Bpb b;
  b.bytes_per_sector = kSectorSize;
  b.sectors_per_cluster = f.sectors_per_cluster;
  b.reserved_sectors = f.reserved_sectors;
  b.fat_count = f.fat_count;
  b.root_entries = f.root_entries;
  b.total16 = static_cast<std::uint16_t>(f.total_sectors());
  b.media = f.media;
  b.sectors_per_fat = f.sectors_per_fat;
  b.sectors_per_track = f.sectors_per_track;
  b.heads = f.heads;
  return b;
}

// Whether a row makes a FAT12 volume: the geometry fills its size, the C/H/S register form reaches
// every sector, and the FATs have room for every cluster.
constexpr bool IsSoundFormat(const DisketteFormat& f) {
  constexpr std::uint32_t kMaxFat12Clusters = 4084;
  if (std::uint64_t{f.total_sectors()} * kSectorSize != f.bytes()) return false;
  if (f.cylinders > kMaxCylinders || f.heads > kMaxHeads ||
      f.sectors_per_track > kMaxSectorsPerTrack || f.total_sectors() > 0xFFFF) {
    return false;
  }
  std::uint32_t root_sectors = (f.root_entries * kDirEntrySize + kSectorSize - 1) / kSectorSize;
  std::uint32_t system = f.reserved_sectors + f.fat_count * f.sectors_per_fat + root_sectors;
  if (f.sectors_per_cluster == 0 || system >= f.total_sectors()) return false;
  std::uint32_t clusters = (f.total_sectors() - system) / f.sectors_per_cluster;
  // 12 bits a FAT entry, the first two reserved.
  std::uint32_t fat_bytes = ((clusters + 2) * 3 + 1) / 2;
  return clusters <= kMaxFat12Clusters &&
         fat_bytes <= std::uint32_t{f.sectors_per_fat} * kSectorSize && IsMediaByte(f.media);
}
static_assert([] {
  for (const DisketteFormat& f : kDisketteFormats) {
    if (!IsSoundFormat(f)) return false;
  }
  return true;
}());

// The format of an image of `bytes` bytes, or null.
constexpr const DisketteFormat* DisketteFormatOfSize(std::uint64_t bytes) {
  for (const DisketteFormat& f : kDisketteFormats) {
    if (f.bytes() == bytes) return &f;
  }
  return nullptr;
}

// The format of a drive of this geometry, or null: a diskette drive's geometry is that of the
// format it was made for.
constexpr const DisketteFormat* DisketteFormatOfGeometry(std::uint32_t cylinders,
                                                         std::uint32_t heads,
                                                         std::uint32_t sectors_per_track) {
  for (const DisketteFormat& f : kDisketteFormats) {
    if (f.cylinders == cylinders && f.heads == heads && f.sectors_per_track == sectors_per_track) {
      return &f;
    }
  }
  return nullptr;
}

// The format DOS assumes for media byte `media` on a medium of `image_sectors` sectors: of the
// formats taken by that media byte, the largest the medium holds, else the smallest; null for a
// media byte DOS does not know so.
constexpr const DisketteFormat* DisketteFormatOfMedia(std::uint8_t media,
                                                      std::uint64_t image_sectors) {
  const DisketteFormat* smallest = nullptr;
  const DisketteFormat* largest_held = nullptr;
  for (const DisketteFormat& f : kDisketteFormats) {
    if (!f.by_media || f.media != media) continue;
    if (smallest == nullptr || f.total_sectors() < smallest->total_sectors()) smallest = &f;
    if (f.total_sectors() <= image_sectors &&
        (largest_held == nullptr || f.total_sectors() > largest_held->total_sectors())) {
      largest_held = &f;
    }
  }
  return largest_held != nullptr ? largest_held : smallest;
}

// The highest-capacity format of diskette drive type `device_type` (the 360K drive's for a type
// the table does not name): the BPB DOS gives for the device rather than for the medium in it.
constexpr const DisketteFormat& DefaultFormatOf(std::uint8_t device_type) {
  const DisketteFormat* best = nullptr;
  const DisketteFormat* fallback = nullptr;
  for (const DisketteFormat& f : kDisketteFormats) {
    if (f.device_type == kDeviceType360K &&
        (fallback == nullptr || f.kilobytes > fallback->kilobytes)) {
      fallback = &f;
    }
    if (f.device_type == device_type && (best == nullptr || f.kilobytes > best->kilobytes))
      best = &f;
  }
  return best != nullptr ? *best : *fallback;
}

}  // namespace pc::layout
