// Counting the free clusters of a FAT12 or FAT16 volume.
#include "platform/pc/dos/fat.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <vector>

namespace pc::dos {

std::optional<std::uint32_t> CountFreeClusters(const Volume& v, DiskMedium& disk, const Medium& m) {
  const std::uint32_t entries = m.layout.clusters + kFirstDataCluster;
  const std::uint64_t bytes_needed =
      m.layout.fat16 ? std::uint64_t{entries} * 2 : (std::uint64_t{entries} * 3 + 1) / 2;
  const std::uint32_t sectors = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      (bytes_needed + kSectorSize - 1) / kSectorSize, m.bpb.sectors_per_fat));
  if (m.layout.fat16) {
    // A 2 GB volume's FAT is 128 KiB: read a piece at a time into one small buffer, whose pages
    // are touched once, where a buffer of the whole FAT cost a run 32 page faults of its own.
    // Each piece is whole sectors, so no entry lies across two of them.
    constexpr std::uint32_t kPieceSectors = 16;
    std::array<std::uint8_t, kPieceSectors * kSectorSize> piece;
    const std::uint64_t end = std::uint64_t{entries} * 2;
    std::uint32_t free = 0;
    for (std::uint32_t done = 0; done < sectors;) {
      const std::uint32_t n = std::min(kPieceSectors, sectors - done);
      const std::span<std::uint8_t> bytes = std::span(piece).first(std::size_t{n} * kSectorSize);
      if (disk.ReadUnserved(v.start + m.bpb.reserved_sectors + done, n, bytes) !=
          DiskStatus::Success) {
        return std::nullopt;
      }
      // The entries of this piece that count: from cluster 2 on, up to the last cluster.
      const std::uint64_t first = std::uint64_t{done} * kSectorSize;
      const std::uint64_t last = std::min<std::uint64_t>(first + bytes.size(), end);
      const std::uint64_t start = std::max<std::uint64_t>(first, kFirstDataCluster * 2);
      const std::size_t count = start < last ? static_cast<std::size_t>(last - start) / 2 : 0;
      const std::uint8_t* at = bytes.data() + (start - first);
      // Words compared with zero in a plain loop, which the compiler makes wide; a call per
      // entry cost a million instructions of a scan's run.
      for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t word;
        std::memcpy(&word, at + i * 2, sizeof word);
        free += word == 0 ? 1 : 0;
      }
      done += n;
    }
    return free;
  }
  std::vector<std::uint8_t> fat(std::size_t{sectors} * kSectorSize);
  if (disk.ReadUnserved(v.start + m.bpb.reserved_sectors, sectors, fat) != DiskStatus::Success) {
    return std::nullopt;
  }
  std::uint32_t free = 0;
  for (std::uint32_t c = kFirstDataCluster; c < entries; ++c) {
    const std::size_t at = std::size_t{c} * 3 / 2;
    if (at + 2 > fat.size()) break;
    const std::uint16_t pair = Get16(fat, at);
    if (((c & 1) ? pair >> 4 : pair & 0x0FFF) == 0) ++free;
  }
  return free;
}

}  // namespace pc::dos
