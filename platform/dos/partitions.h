// Partition records (master and extended boot records) and the chain of an extended partition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/host/disk_image.h"

namespace pc::dos {

inline constexpr std::size_t kPartitionTable = 446;
inline constexpr std::size_t kPartitionEntrySize = 16;
inline constexpr std::size_t kPartitionEntries = 4;
inline constexpr std::size_t kRecordSignature = 510;  // 55h AAh
static_assert(kPartitionTable + kPartitionEntries * kPartitionEntrySize == kRecordSignature);
inline constexpr std::size_t kEntryType = 4;
inline constexpr std::size_t kEntryStart = 8;     // dword: LBA, relative as the record's kind says
inline constexpr std::size_t kEntrySectors = 12;  // dword
static_assert(kEntrySectors + 4 == kPartitionEntrySize);

struct PartitionEntry {
  std::uint8_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t sectors = 0;
};
using PartitionTable = std::array<PartitionEntry, kPartitionEntries>;

bool HasSignature(std::span<const std::uint8_t> sector);

// FAT12 (01h), FAT16 under 32 MB (04h), FAT16 of 32 MB and over (06h), FAT16 addressed by LBA
// (0Eh): the kinds of partition DOS serves as drives.
bool IsFatPartition(std::uint8_t type);
// Extended partition by CHS (05h) or by LBA (0Fh).
bool IsExtendedPartition(std::uint8_t type);

PartitionTable ReadPartitionTable(std::span<const std::uint8_t> sector);

// An entry that describes something: an empty slot, or one starting at the record itself, is
// nothing DOS could serve.
bool Describes(const PartitionEntry& e);

// A logical drive of an extended partition, as the disk's sectors place it.
struct LogicalDrive {
  std::uint64_t start = 0;    // first sector on the disk
  std::uint32_t sectors = 0;  // the partition's size
  std::uint32_t hidden = 0;   // DOS reports the offset from the record that describes it
};

// The logical drives of the extended partition starting at `extended_start`, in chain order, at
// most `room` of them. The walk stops at a record that cannot be read or has no signature, at a
// record already seen (a loop) and after a bounded number of links.
std::vector<LogicalDrive> ReadLogicalDrives(host::DiskImage& disk, std::uint32_t extended_start,
                                            std::size_t room);

}  // namespace pc::dos
