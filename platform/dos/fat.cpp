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
  for (std::uint32_t c = kFirstDataCluster; c < entries; ++c) {
    std::uint32_t value;
    if (m.layout.fat16) {
      std::size_t at = std::size_t{c} * 2;
      if (at + 2 > fat.size()) break;
      value = Get16(fat, at);
    } else {
      std::size_t at = std::size_t{c} * 3 / 2;
      if (at + 2 > fat.size()) break;
      std::uint16_t pair = Get16(fat, at);
      value = (c & 1) ? pair >> 4 : pair & 0x0FFF;
    }
    if (value == 0) ++free;
  }
  return free;
}

}  // namespace pc::dos
