// The BIOS parameter block of a DOS boot record, read into a value and written back as the 25
// bytes that stand at offset 11 of a boot record and in the generic IOCTL's device parameters.
#pragma once

#include <cstdint>
#include <span>

#include "platform/api/bios.h"
#include "platform/layout/boot_sector.h"

namespace pc::layout {

static_assert(kBpbOffset == kBpbBytesPerSector);
static_assert(kBpbTotalSectors32 + 4 == kBpbOffset + kBpbSize);
// The device-parameter block carries the same 25 bytes, followed by its 6 reserved ones.
static_assert(kDeviceParamsBpb + kBpbSize + 6 == kDeviceParamsSize);

struct Bpb {
  std::uint16_t bytes_per_sector = 0;
  std::uint8_t sectors_per_cluster = 0;
  std::uint16_t reserved_sectors = 0;
  std::uint8_t fat_count = 0;
  std::uint16_t root_entries = 0;
  std::uint16_t total16 = 0;
  std::uint8_t media = 0;
  std::uint16_t sectors_per_fat = 0;
  std::uint16_t sectors_per_track = 0;
  std::uint16_t heads = 0;
  std::uint32_t hidden = 0;
  std::uint32_t total32 = 0;
  constexpr std::uint32_t total() const { return total16 != 0 ? total16 : total32; }
  friend bool operator==(const Bpb&, const Bpb&) = default;
};

// A FAT32 BPB leaves the 16-bit FAT size 0 and carries it as a double word right after the 25
// shared bytes.
inline constexpr std::size_t kBpb32SectorsPerFat = 0x24;
static_assert(kBpb32SectorsPerFat == kBpbOffset + kBpbSize);
// After it the flags (2 bytes), the version (2), the root folder's cluster (4) and the sector of
// the file-system information (2) come the sector of the boot record's backup copy, counted from
// the volume's first sector; 0 or FFFFh when there is none.
inline constexpr std::size_t kBpb32BackupBootSector = 0x32;
static_assert(kBpb32BackupBootSector == kBpb32SectorsPerFat + 4 + 2 + 2 + 4 + 2);
// Where the formatters put the backup, and where a volume whose BPB is lost keeps it.
inline constexpr std::uint16_t kFat32CustomaryBackupBootSector = 6;

// The media descriptor of a fixed disk, in its volumes' BPBs and the first byte of their FATs.
inline constexpr std::uint8_t kMediaFixedDisk = 0xF8;

// Before the BPB: the jump to the boot program (EB xx 90, or E9 and a word) and the OEM name,
// which the formatting tool writes and some systems later overwrite.
inline constexpr std::size_t kBootJump = 0;
inline constexpr std::size_t kBootJumpSize = 3;
inline constexpr std::size_t kOemName = 3;
inline constexpr std::size_t kOemNameSize = 8;
static_assert(kBootJump + kBootJumpSize == kOemName && kOemName + kOemNameSize == kBpbOffset);

// After the 25 shared bytes each later layout added fields of its own, and a boot program can
// begin only past them: DOS 4.00's extended fields of FAT12/16 (drive, a reserved byte, the
// signature 28h or 29h, serial number, label, file system name), FAT32's own fields with its
// extended ones, NTFS's fields.
inline constexpr std::size_t kBpbExtendedSignature = 0x26;
inline constexpr std::uint8_t kExtendedSignatureShort = 0x28;  // serial number only
inline constexpr std::uint8_t kExtendedSignatureFull = 0x29;   // label and type as well
inline constexpr std::size_t kExtendedBpbEnd = 0x3E;
inline constexpr std::size_t kBpb32End = 0x5A;
inline constexpr std::size_t kNtfsBpbEnd = 0x54;
static_assert(kBpbOffset + kBpbSize < kBpbExtendedSignature &&
              kBpbExtendedSignature < kExtendedBpbEnd && kExtendedBpbEnd < kBpb32End);

// F0h (3.5-inch high density and "other") and F8h-FFh are the media descriptors DOS knows.
constexpr bool IsMediaByte(std::uint8_t m) {
  return m == 0xF0 || m >= 0xF8;
}

// The BPB of `record`, a whole boot sector. Nothing is checked: every field comes from a disk,
// and each user judges what it needs.
constexpr Bpb ReadBpb(std::span<const std::uint8_t> record) {
  Bpb b;
  b.bytes_per_sector = Get16(record, kBpbBytesPerSector);
  b.sectors_per_cluster = record[kBpbSectorsPerCluster];
  b.reserved_sectors = Get16(record, kBpbReservedSectors);
  b.fat_count = record[kBpbFatCount];
  b.root_entries = Get16(record, kBpbRootEntries);
  b.total16 = Get16(record, kBpbTotalSectors16);
  b.media = record[kBpbMedia];
  b.sectors_per_fat = Get16(record, kBpbSectorsPerFat);
  b.sectors_per_track = Get16(record, kBpbSectorsPerTrack);
  b.heads = Get16(record, kBpbHeads);
  b.hidden = Get32(record, kBpbHiddenSectors);
  // Before DOS 4.00 the bytes after a non-zero 16-bit total belong to the boot program; the
  // 32-bit total only means something when the 16-bit one is 0.
  b.total32 = b.total16 != 0 ? 0 : Get32(record, kBpbTotalSectors32);
  return b;
}

// The 25 bytes of `b` into `out` (at least kBpbSize bytes), as they stand from kBpbOffset on.
constexpr void WriteBpb(const Bpb& b, std::span<std::uint8_t> out) {
  Put16(out, kBpbBytesPerSector - kBpbOffset, b.bytes_per_sector);
  out[kBpbSectorsPerCluster - kBpbOffset] = b.sectors_per_cluster;
  Put16(out, kBpbReservedSectors - kBpbOffset, b.reserved_sectors);
  out[kBpbFatCount - kBpbOffset] = b.fat_count;
  Put16(out, kBpbRootEntries - kBpbOffset, b.root_entries);
  Put16(out, kBpbTotalSectors16 - kBpbOffset, b.total16);
  out[kBpbMedia - kBpbOffset] = b.media;
  Put16(out, kBpbSectorsPerFat - kBpbOffset, b.sectors_per_fat);
  Put16(out, kBpbSectorsPerTrack - kBpbOffset, b.sectors_per_track);
  Put16(out, kBpbHeads - kBpbOffset, b.heads);
  Put32(out, kBpbHiddenSectors - kBpbOffset, b.hidden);
  Put32(out, kBpbTotalSectors32 - kBpbOffset, b.total32);
}

}  // namespace pc::layout
