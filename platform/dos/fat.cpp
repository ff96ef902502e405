// Counting the free clusters of a FAT12 or FAT16 volume.
#include "platform/dos/fat.h"

#include <algorithm>
#include <vector>

namespace pc::dos {

std::optional<std::uint32_t> CountFreeClusters(const Volume& v, DiskMedium& disk, const Medium& m) {
  const std::uint32_t entries = m.layout.clusters + kFirstDataCluster;
  const std::uint64_t bytes_needed =
      m.layout.fat16 ? std::uint64_t{entries} * 2 : (std::uint64_t{entries} * 3 + 1) / 2;
  const std::uint32_t sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      (bytes_needed + kSectorSize - 1) / kSectorSize, m.bpb.sectors_per_fat));
  std::vector<std::uint8_t> fat(std::size_t{sectors} * kSectorSize);
  if (disk.Read(v.start + m.bpb.reserved_sectors, sectors, fat) != DiskStatus::Success) {
    return std::nullopt;
  }
  std::uint32_t free = 0;
  if (m.layout.fat16) {
    // A 2 GB volume has 65,525 entries: a plain pass over the pairs of bytes, which the compiler
    // makes wide, where a call per entry cost a million instructions of a scan's run.
    const std::size_t end =
        std::min<std::size_t>(std::size_t{entries} * 2, fat.size() & ~std::size_t{1});
    for (std::size_t at = std::size_t{kFirstDataCluster} * 2; at < end; at += 2) {
      free += (fat[at] | fat[at + 1]) == 0 ? 1 : 0;
    }
    return free;
  }
  for (std::uint32_t c = kFirstDataCluster; c < entries; ++c) {
    const std::size_t at = std::size_t{c} * 3 / 2;
    if (at + 2 > fat.size()) break;
    const std::uint16_t pair = Get16(fat, at);
    if (((c & 1) ? pair >> 4 : pair & 0x0FFF) == 0) ++free;
  }
  return free;
}

}  // namespace pc::dos
