// Partition records (master and extended boot records) and the chain of an extended partition.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/devices/disk_medium.h"
#include "platform/layout/partition_table.h"

namespace pc::dos {

// The entries, their kinds and the signature are the platform's (platform/layout/).
using layout::HasBootSignature;
using layout::IsExtendedPartition;
using layout::IsFat32Partition;
using layout::IsFatPartition;
using layout::kPartitionEntryCount;
using layout::PartitionEntry;
using PartitionTable = std::array<PartitionEntry, kPartitionEntryCount>;

PartitionTable ReadPartitionTable(std::span<const std::uint8_t> sector);

// An entry that describes something: an empty slot, or one starting at the record itself, is
// nothing DOS could serve.
bool Describes(const PartitionEntry& e);

// Whether DOS gives a letter to a partition of `type`: FAT12 and FAT16 always, FAT32 when this DOS
// serves it (from 7.10 on).
bool Letters(std::uint8_t type, bool fat32);

// A logical drive of an extended partition, as the disk's sectors place it.
struct LogicalDrive {
  std::uint64_t start = 0;    // first sector on the disk
  std::uint32_t sectors = 0;  // the partition's size
  std::uint32_t hidden = 0;   // DOS reports the offset from the record that describes it
};

// The logical drives of the extended partition starting at `extended_start`, in chain order, at
// most `room` of them; FAT32 ones only when `fat32`. The walk stops at a record that cannot be read
// or has no signature, at a record already seen (a loop) and after a bounded number of links.
std::vector<LogicalDrive> ReadLogicalDrives(DiskMedium& disk, std::uint32_t extended_start,
                                            std::size_t room, bool fat32);

}  // namespace pc::dos
