// Boot record parameters, volume layouts and the media-byte fallback of diskettes.
#include "platform/pc/dos/volume.h"

#include <algorithm>

#include "platform/layout/diskette_formats.h"

namespace pc::dos {
namespace {

// FAT12 below this many clusters, FAT16 from it on: the rule DOS and every FAT driver share.
constexpr std::uint32_t kMinFat16Clusters = 4085;
// Above this a volume needs FAT32, which this DOS does not serve.
constexpr std::uint32_t kMaxFat16Clusters = 65524;

bool IsPowerOfTwo(unsigned v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// Whether DOS would take the boot record's BPB for a volume of `extent` sectors. Only 512-byte
// sectors are served: every transfer here is counted in the images' 512-byte sectors.
std::optional<VolumeLayout> UsableBpb(const Bpb& b, std::uint64_t extent) {
  if (b.bytes_per_sector != kSectorSize) return std::nullopt;
  if (!IsPowerOfTwo(b.sectors_per_cluster)) return std::nullopt;
  if (b.reserved_sectors < 1) return std::nullopt;
  if (b.fat_count != 1 && b.fat_count != 2) return std::nullopt;
  if (b.root_entries == 0) return std::nullopt;
  if (!layout::IsMediaByte(b.media)) return std::nullopt;
  if (b.sectors_per_fat == 0) return std::nullopt;
  if (b.total() == 0 || b.total() > extent) return std::nullopt;
  return LayoutOf(b);
}

}  // namespace

// Works in 64 bits: every field comes from a disk.
std::optional<VolumeLayout> LayoutOf(const Bpb& b) {
  if (b.bytes_per_sector == 0 || b.sectors_per_cluster == 0) return std::nullopt;
  std::uint64_t root_start =
      std::uint64_t{b.reserved_sectors} + std::uint64_t{b.fat_count} * b.sectors_per_fat;
  std::uint64_t root_sectors =
      (std::uint64_t{b.root_entries} * kDirEntrySize + b.bytes_per_sector - 1) / b.bytes_per_sector;
  std::uint64_t first_data = root_start + root_sectors;
  // The drive parameter block holds both as words.
  if (first_data > 0xFFFF || first_data >= b.total()) return std::nullopt;
  std::uint64_t clusters = (b.total() - first_data) / b.sectors_per_cluster;
  if (clusters == 0 || clusters > kMaxFat16Clusters) return std::nullopt;
  VolumeLayout l;
  l.root_start = static_cast<std::uint32_t>(root_start);
  l.root_sectors = static_cast<std::uint32_t>(root_sectors);
  l.first_data = static_cast<std::uint32_t>(first_data);
  l.clusters = static_cast<std::uint32_t>(clusters);
  l.fat16 = clusters >= kMinFat16Clusters;
  return l;
}

std::uint64_t Extent(const Volume& v, const DiskMedium& disk) {
  if (v.fixed) return v.sectors;
  return std::max<std::uint64_t>(disk.sector_count(), disk.geometry().total());
}

Medium ReadMedium(const Volume& v, DiskMedium& disk) {
  Medium m;
  SectorBuffer boot;
  DiskStatus st = disk.Read(v.start, 1, boot);
  if (st != DiskStatus::Success) {
    m.error = st;
    return m;
  }
  Bpb b = layout::ReadBpb(boot);
  if (std::optional<VolumeLayout> l = UsableBpb(b, Extent(v, disk))) {
    m.known = true;
    m.bpb = b;
    m.layout = *l;
    return m;
  }
  if (v.fixed) return m;
  SectorBuffer fat;
  if (disk.Read(v.start + 1, 1, fat) != DiskStatus::Success) return m;
  // The first byte of a FAT is the media byte. F0h and F9h each name two formats (1.44M and
  // 2.88M, 720K and 1.2M): as a real DOS knows the type of its drive, a medium that carries the
  // media byte of the drive's own format is taken for that format.
  const Geometry& g = disk.geometry();
  const layout::DisketteFormat* f =
      layout::DisketteFormatOfGeometry(g.cylinders, g.heads, g.sectors);
  if (f == nullptr || f->media != fat[0]) {
    f = layout::DisketteFormatOfMedia(fat[0], disk.sector_count());
  }
  if (f == nullptr) return m;
  m.bpb = layout::BpbOf(*f);
  std::optional<VolumeLayout> l = LayoutOf(m.bpb);
  if (!l) return m;
  m.known = true;
  m.layout = *l;
  return m;
}

std::optional<Fat32Volume> ReadFat32(const Volume& v, DiskMedium& disk) {
  SectorBuffer boot;
  if (disk.Read(v.start, 1, boot) != DiskStatus::Success) return std::nullopt;
  Fat32Volume f;
  const Bpb& b = f.bpb = layout::ReadBpb(boot);
  f.fat_sectors = Get32(boot, layout::kBpb32SectorsPerFat);
  if (b.bytes_per_sector != kSectorSize || !IsPowerOfTwo(b.sectors_per_cluster))
    return std::nullopt;
  if (b.reserved_sectors < 1 || (b.fat_count != 1 && b.fat_count != 2)) return std::nullopt;
  if (b.root_entries != 0 || b.sectors_per_fat != 0 || f.fat_sectors == 0) return std::nullopt;
  if (!layout::IsMediaByte(b.media)) return std::nullopt;
  if (b.total() == 0 || b.total() > Extent(v, disk)) return std::nullopt;
  const std::uint64_t first_data =
      std::uint64_t{b.reserved_sectors} + std::uint64_t{b.fat_count} * f.fat_sectors;
  if (first_data >= b.total()) return std::nullopt;
  // A FAT too short for the data area holds only the clusters it has entries for.
  const std::uint64_t entries = std::uint64_t{f.fat_sectors} * (kSectorSize / 4);
  std::uint64_t clusters = (b.total() - first_data) / b.sectors_per_cluster;
  clusters = std::min<std::uint64_t>(clusters, entries - kFirstDataCluster);
  if (clusters == 0) return std::nullopt;
  f.first_data = static_cast<std::uint32_t>(first_data);
  f.clusters = static_cast<std::uint32_t>(clusters);
  return f;
}

std::optional<ClassicCounts> Fat32ClassicCounts(const Volume& v, DiskMedium& disk,
                                                const Fat32Volume& f, bool count_free) {
  constexpr std::uint64_t kReportable = std::uint64_t{1} << 31;  // 2 GB
  const std::uint64_t cluster_bytes = std::uint64_t{f.bpb.sectors_per_cluster} * kSectorSize;
  std::uint64_t free = 0;
  if (count_free) {
    constexpr std::uint32_t kPerSector = kSectorSize / 4;
    const std::uint64_t last = std::uint64_t{f.clusters} + kFirstDataCluster;  // one past
    SectorBuffer fat;
    for (std::uint64_t n = kFirstDataCluster; n < last && free * cluster_bytes < kReportable; ++n) {
      if (n == kFirstDataCluster || n % kPerSector == 0) {
        if (disk.ReadUnserved(v.start + f.bpb.reserved_sectors + n / kPerSector, 1, fat) !=
            DiskStatus::Success) {
          return std::nullopt;
        }
      }
      if ((Get32(fat, (n % kPerSector) * 4) & 0x0FFFFFFF) == 0) ++free;
    }
  }
  std::uint64_t spc = f.bpb.sectors_per_cluster;
  std::uint64_t clusters = f.clusters;
  while (clusters > 0xFFFF && spc < 64) {
    spc *= 2;
    clusters /= 2;
    free /= 2;
  }
  const std::uint64_t most = std::min<std::uint64_t>(0xFFFF, kReportable / (spc * kSectorSize));
  ClassicCounts c;
  c.sectors_per_cluster = static_cast<std::uint8_t>(spc);
  c.clusters = static_cast<std::uint16_t>(std::min(clusters, most));
  c.free = static_cast<std::uint16_t>(std::min(free, most));
  return c;
}

}  // namespace pc::dos
