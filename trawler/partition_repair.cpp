// Building and writing the clean partition record of the first fixed disk.
#include "trawler/partition_repair.h"

#include <algorithm>

namespace trawler {

pc::SectorBuffer BuildPartitionRecord(const pc::SectorBuffer& old) {
  pc::SectorBuffer record{};
  std::copy(MasterBootTemplate.begin(), MasterBootTemplate.end(), record.begin());
  // The table is the only part kept from the old record, because without it the disk's partitions
  // could no longer be found; none of the old boot program comes along.
  std::copy(old.begin() + kPartitionTableOffset, old.begin() + kBootSignatureOffset,
            record.begin() + kPartitionTableOffset);
  record[kBootSignatureOffset] = kBootSignature0;
  record[kBootSignatureOffset + 1] = kBootSignature1;
  return record;
}

bool RepairPartitionRecord(pc::SectorBuffer& buffer) {
  const pc::SectorBuffer record = BuildPartitionRecord(buffer);
  if (!pc::BiosDiskWrite(pc::DiskAddress(pc::kFirstFixedDisk, 0, 0, 1, 1), record).ok()) {
    return false;
  }
  // Replaced only once the BIOS reports success, so the caller's continuing search never runs on a
  // record that failed to reach the disk.
  buffer = record;
  return true;
}

}  // namespace trawler
