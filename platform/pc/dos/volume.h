// A FAT volume as DOS knows it: its boot record's BPB, the layout it describes, and the media
// byte formats DOS falls back on when the BPB is unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/api/bios.h"
#include "platform/devices/disk_medium.h"
#include "platform/layout/bpb.h"

namespace pc::dos {

// The BPB of a boot record, and the diskette formats DOS falls back on by media byte, are the
// platform's (platform/layout/).
using layout::Bpb;
// A directory entry is the platform's (platform/layout/boot_sector.inc).
using layout::kDirEntrySize;
// The first cluster number that holds data; FAT entries 0 and 1 are reserved.
inline constexpr std::uint16_t kFirstDataCluster = 2;

// Where the parts of a FAT12/FAT16 volume lie, in sectors from its start.
struct VolumeLayout {
  std::uint32_t root_start = 0;
  std::uint32_t root_sectors = 0;
  std::uint32_t first_data = 0;
  std::uint32_t clusters = 0;  // data clusters; the highest cluster number is this + 1
  bool fat16 = false;
};

// The layout that a BPB describes, or nothing when the numbers do not make a volume.
std::optional<VolumeLayout> LayoutOf(const Bpb& b);

// A volume DOS gave a letter to.
struct Volume {
  std::uint8_t bios_drive = 0;
  std::uint8_t unit = 0;  // the unit number within the disk driver
  bool fixed = false;
  std::uint64_t start = 0;    // first sector on the disk
  std::uint64_t sectors = 0;  // the partition's size (a diskette: its whole image)
  std::uint32_t hidden = 0;   // what DOS reports as hidden sectors
};

// The parameters of the medium now in a drive.
struct Medium {
  bool known = false;               // false: DOS could not tell the parameters
  std::optional<DiskStatus> error;  // the boot record could not be read
  Bpb bpb;
  VolumeLayout layout;
};

// The sectors a volume may hold: its partition, or for a diskette the larger of the image and
// its geometry (a short dump still has the sectors its format promises).
std::uint64_t Extent(const Volume& v, const DiskMedium& disk);

// The parameters of the volume's medium, read from its boot record at every call (a boot record
// rewritten by a program is what the next request sees), or for a diskette from the media byte
// of its FAT when the boot record has none that DOS would take.
Medium ReadMedium(const Volume& v, DiskMedium& disk);

// A FAT32 volume, which DOS 7.10 serves but the classic requests cannot all describe.
struct Fat32Volume {
  Bpb bpb;
  std::uint32_t first_data = 0;  // sectors from the volume's start
  std::uint32_t fat_sectors = 0;
  std::uint32_t clusters = 0;  // data clusters
};

// The volume's FAT32 parameters, or nothing when its boot record does not describe FAT32.
std::optional<Fat32Volume> ReadFat32(const Volume& v, DiskMedium& disk);

// What INT 21h AH=1Ch and 36h report for a FAT32 volume: the counts fit 16 bits and at most 2 GB,
// the cluster size being doubled (up to 64 sectors) before the counts are clipped.
struct ClassicCounts {
  std::uint8_t sectors_per_cluster = 0;
  std::uint16_t clusters = 0;
  std::uint16_t free = 0;
};
// `free` is counted in the first FAT, as far as the 2 GB it can report; nothing when the FAT
// cannot be read.
std::optional<ClassicCounts> Fat32ClassicCounts(const Volume& v, DiskMedium& disk,
                                                const Fat32Volume& f, bool count_free);

}  // namespace pc::dos
