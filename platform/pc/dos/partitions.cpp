// Partition records and extended-partition chains as DOS walks them at start-up.
#include "platform/pc/dos/partitions.h"

#include <algorithm>

namespace pc::dos {
namespace {

// An extended partition's chain of records is walked at most this far: more links than there are
// letters to give can only be a damaged or looping chain.
constexpr int kMaxChainLinks = 64;

}  // namespace

PartitionTable ReadPartitionTable(std::span<const std::uint8_t> sector) {
  PartitionTable table{};
  for (std::size_t i = 0; i < kPartitionEntryCount; ++i) {
    table[i] = layout::ReadPartitionEntry(sector, i);
  }
  return table;
}

bool Describes(const PartitionEntry& e) {
  return e.type != 0 && e.start_lba != 0 && e.sectors != 0;
}

bool Letters(std::uint8_t type, bool fat32) {
  return IsFatPartition(type) || (fat32 && IsFat32Partition(type));
}

// Each extended boot record holds one logical drive (its start relative to that record) and a
// link to the next record (relative to the start of the extended partition).
std::vector<LogicalDrive> ReadLogicalDrives(DiskMedium& disk, std::uint32_t extended_start,
                                            std::size_t room, bool fat32) {
  std::vector<LogicalDrive> drives;
  std::vector<std::uint64_t> seen;
  std::uint64_t record = extended_start;
  for (int link = 0; link < kMaxChainLinks && drives.size() < room; ++link) {
    if (std::find(seen.begin(), seen.end(), record) != seen.end()) break;  // a loop
    seen.push_back(record);
    SectorBuffer ebr;
    if (disk.Read(record, 1, ebr) != DiskStatus::Success || !HasBootSignature(ebr)) break;
    PartitionTable table = ReadPartitionTable(ebr);
    for (const PartitionEntry& e : table) {
      if (Describes(e) && Letters(e.type, fat32)) {
        drives.push_back(LogicalDrive{record + e.start_lba, e.sectors, e.start_lba});
        break;
      }
    }
    auto link_entry = std::find_if(table.begin(), table.end(), [](const PartitionEntry& e) {
      return Describes(e) && IsExtendedPartition(e.type);
    });
    if (link_entry == table.end()) break;
    record = std::uint64_t{extended_start} + link_entry->start_lba;
  }
  return drives;
}

}  // namespace pc::dos
