// Partition tables of master and extended boot records: entries read into values, the C/H/S
// form of their addresses, and the kinds of partition the platform knows.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/api/bios.h"
#include "platform/layout/boot_sector.h"
#include "platform/layout/chs.h"

namespace pc::layout {

static_assert(kPartitionTable + kPartitionEntryCount * kPartitionEntrySize == kBootSignature);
static_assert(kBootSignature + 2 == kSectorSize);
static_assert(kPartitionSectorCount + 4 == kPartitionEntrySize);
static_assert(kPartitionEndCylinder + 1 == kPartitionStartLba);
static_assert((kBootSignatureWord & 0xFF) == 0x55 && (kBootSignatureWord >> 8) == 0xAA);

// Before the table: the disk signature that Windows NT writes into a master boot record, and two
// bytes after it, most often zero. A master boot program's code ends where they begin.
inline constexpr std::size_t kDiskSignature = 0x1B8;
inline constexpr std::size_t kDiskSignatureSize = 4;
static_assert(kDiskSignature + kDiskSignatureSize + 2 == kPartitionTable);

struct PartitionEntry {
  std::uint8_t boot_indicator = 0;
  std::uint8_t type = 0;  // 0 = unused
  ChsAddress start;
  ChsAddress end;
  std::uint32_t start_lba = 0;
  std::uint32_t sectors = 0;
};

// Entry `index` (0-3) of the table in `record`, a whole sector.
constexpr PartitionEntry ReadPartitionEntry(std::span<const std::uint8_t> record,
                                            std::size_t index) {
  std::size_t at = kPartitionTable + index * kPartitionEntrySize;
  return {record[at + kPartitionBootIndicator],      record[at + kPartitionType],
          ReadChs(record, at + kPartitionStartHead), ReadChs(record, at + kPartitionEndHead),
          Get32(record, at + kPartitionStartLba),    Get32(record, at + kPartitionSectorCount)};
}

constexpr bool HasBootSignature(std::span<const std::uint8_t> sector) {
  return sector[kBootSignature] == (kBootSignatureWord & 0xFF) &&
         sector[kBootSignature + 1] == (kBootSignatureWord >> 8);
}

// The kinds of partition DOS serves as drives: FAT12, FAT16 under 32 MB, of 32 MB and over, and
// addressed by LBA.
constexpr bool IsFatPartition(std::uint8_t type) {
  return type == kPartitionTypeFat12 || type == kPartitionTypeFat16Small ||
         type == kPartitionTypeFat16Large || type == kPartitionTypeFat16Lba;
}
// FAT32, addressed by C/H/S or by LBA: served from DOS 7.10 on.
constexpr bool IsFat32Partition(std::uint8_t type) {
  return type == kPartitionTypeFat32 || type == kPartitionTypeFat32Lba;
}
// An extended partition, addressed by C/H/S or by LBA.
constexpr bool IsExtendedPartition(std::uint8_t type) {
  return type == kPartitionTypeExtended || type == kPartitionTypeExtendedLba;
}

// Heads and sectors per track of a disk, as far as its table tells them.
struct ChsShape {
  std::uint32_t heads = 0;
  std::uint32_t sectors = 0;  // per track
};

// QEMU drops a guess from the partition table that gives more cylinders than ATA addresses.
inline constexpr std::uint64_t kMaxGuessedCylinders = 16383;

// Heads and sectors per track as the end addresses of the table in `mbr` give them, the way QEMU
// and fdisk guess them (partitions end on a cylinder boundary); null when the table is missing,
// its entries disagree, or the cylinder count they imply for `disk_sectors` is one QEMU would not
// believe either.
constexpr std::optional<ChsShape> ShapeOfPartitionTable(std::span<const std::uint8_t> mbr,
                                                        std::uint64_t disk_sectors) {
  if (!HasBootSignature(mbr)) return std::nullopt;
  std::uint32_t max_end_head = 0;
  std::uint32_t sectors = 0;
  bool any = false;
  for (std::size_t i = 0; i < kPartitionEntryCount; ++i) {
    const PartitionEntry entry = ReadPartitionEntry(mbr, i);
    if (entry.type == 0 || entry.sectors == 0) continue;
    const std::uint32_t end_sector = entry.end.sector;
    if (end_sector == 0) return std::nullopt;
    if (sectors != 0 && end_sector != sectors) return std::nullopt;
    sectors = end_sector;
    max_end_head = max_end_head > entry.end.head ? max_end_head : entry.end.head;
    any = true;
  }
  // A table whose partitions all end on head 0 says nothing about the heads; QEMU ignores it too.
  if (!any || max_end_head == 0 || max_end_head + 1 > kMaxHeads) return std::nullopt;
  const std::uint64_t cylinders = disk_sectors / ((max_end_head + 1) * sectors);
  if (cylinders < 1 || cylinders > kMaxGuessedCylinders) return std::nullopt;
  return ChsShape{max_end_head + 1, sectors};
}

}  // namespace pc::layout
