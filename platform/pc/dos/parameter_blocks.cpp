// Drive parameter blocks and IOCTL device parameters, built from a volume's BPB.
#include "platform/pc/dos/parameter_blocks.h"

#include <algorithm>
#include <bit>

#include "platform/layout/bpb.h"
#include "platform/layout/diskette_formats.h"

namespace pc::dos {
namespace {

// The drive parameter block of INT 21h AH=32h. Offsets up to 0Fh are shared (platform/api/bios.h);
// from 0Fh on DOS 4.00 widened sectors per FAT to a word and moved the rest up by one.
constexpr std::size_t kDpb3RootStart = 0x10;     // word
constexpr std::size_t kDpb3DeviceHeader = 0x12;  // dword
constexpr std::size_t kDpb3Media = 0x16;         // byte
constexpr std::size_t kDpb3Accessed = 0x17;      // byte: 00h once the disk was read
constexpr std::size_t kDpb3NextDpb = 0x18;       // dword
constexpr std::size_t kDpb3SearchStart = 0x1C;   // word (DOS 2: current directory cluster)
constexpr std::size_t kDpb3FreeClusters = 0x1E;  // word (DOS 2: current directory path)
constexpr std::size_t kDpb4RootStart = 0x11;
constexpr std::size_t kDpb4DeviceHeader = 0x13;
constexpr std::size_t kDpb4Media = 0x17;
constexpr std::size_t kDpb4Accessed = 0x18;
constexpr std::size_t kDpb4NextDpb = 0x19;
constexpr std::size_t kDpb4SearchStart = 0x1D;
constexpr std::size_t kDpb4FreeClusters = 0x1F;
static_assert(kDpb4FreeClusters + 2 == kDpbSize);
static_assert(kDpb3FreeClusters + 2 < kDpbSize);
static_assert(kDpb3Media == kDpbMediaByte);
constexpr std::uint32_t kEndOfDpbChain = 0xFFFFFFFF;
constexpr std::uint16_t kUnknownFreeClusters = 0xFFFF;

// Device types by diskette drive, as DOS reports them (platform/layout/diskette_formats.h).
using layout::kDeviceType1200K;
using layout::kDeviceType1440K;
using layout::kDeviceType2880K;
using layout::kDeviceType360K;
using layout::kDeviceType720K;
constexpr std::uint16_t kAttributeNonRemovable = 0x0001;

}  // namespace

void WriteDpb(const Medium& m, std::uint8_t letter, std::uint8_t unit, DosVersion version,
              std::span<std::uint8_t, kDpbSize> d) {
  const Bpb& b = m.bpb;
  d[kDpbDrive] = letter;
  d[kDpbUnit] = unit;
  Put16(d, kDpbBytesPerSector, b.bytes_per_sector);
  d[kDpbClusterMask] = static_cast<std::uint8_t>(b.sectors_per_cluster - 1);
  d[kDpbClusterShift] = static_cast<std::uint8_t>(std::countr_zero(b.sectors_per_cluster));
  Put16(d, kDpbReservedSectors, b.reserved_sectors);
  d[kDpbFatCount] = b.fat_count;
  Put16(d, kDpbRootEntries, b.root_entries);
  Put16(d, kDpbFirstDataSector, static_cast<std::uint16_t>(m.layout.first_data));
  Put16(d, kDpbHighestCluster, static_cast<std::uint16_t>(m.layout.clusters + 1));
  const auto root = static_cast<std::uint16_t>(m.layout.root_start);
  if (AtLeast(version, 4, 0)) {
    Put16(d, kDpbSectorsPerFat, b.sectors_per_fat);
    Put16(d, kDpb4RootStart, root);
    Put32(d, kDpb4DeviceHeader, 0);
    d[kDpb4Media] = b.media;
    d[kDpb4Accessed] = 0;
    Put32(d, kDpb4NextDpb, kEndOfDpbChain);
    Put16(d, kDpb4SearchStart, kFirstDataCluster);
    Put16(d, kDpb4FreeClusters, kUnknownFreeClusters);
  } else {
    d[kDpbSectorsPerFat] = static_cast<std::uint8_t>(b.sectors_per_fat);
    Put16(d, kDpb3RootStart, root);
    Put32(d, kDpb3DeviceHeader, 0);
    d[kDpb3Media] = b.media;
    d[kDpb3Accessed] = 0;
    Put32(d, kDpb3NextDpb, kEndOfDpbChain);
    if (version.major >= 3) {
      Put16(d, kDpb3SearchStart, kFirstDataCluster);
      Put16(d, kDpb3FreeClusters, kUnknownFreeClusters);
    }
    // DOS 2: the current directory is the root (cluster 0, empty path).
  }
}

std::uint8_t DisketteDeviceType(const Geometry& g) {
  if (g.sectors <= 9) return g.cylinders <= 40 ? kDeviceType360K : kDeviceType720K;
  if (g.sectors <= 15) return kDeviceType1200K;
  // Up to 21 sectors a track (DMF) is still a 1.44M drive's medium.
  if (g.sectors <= 21) return kDeviceType1440K;
  return kDeviceType2880K;
}

void WriteDeviceParameters(const Volume& v, const Geometry& g, std::uint8_t type, const Bpb& bpb,
                           std::span<std::uint8_t> params) {
  std::uint32_t cylinders = g.cylinders;
  if (v.fixed) {
    // A fixed disk's volume spans the cylinders its sectors fill.
    std::uint64_t per_cylinder = std::uint64_t{g.heads} * g.sectors;
    cylinders = per_cylinder == 0 ? 0
                                  : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                        (bpb.total() + per_cylinder - 1) / per_cylinder, 0xFFFF));
  }
  params[kDeviceParamsType] = type;
  Put16(params, kDeviceParamsAttributes, v.fixed ? kAttributeNonRemovable : 0);
  Put16(params, kDeviceParamsCylinders,
        static_cast<std::uint16_t>(std::min<std::uint32_t>(cylinders, 0xFFFF)));
  params[kDeviceParamsMediaType] = 0;
  layout::WriteBpb(bpb, params.subspan(kDeviceParamsBpb, kBpbSize));
}

}  // namespace pc::dos
