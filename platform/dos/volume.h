// A FAT volume as DOS knows it: its boot record's BPB, the layout it describes, and the media
// byte formats DOS falls back on when the BPB is unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bios.h"
#include "platform/host/disk_image.h"

namespace pc::dos {

// The BIOS parameter block of a boot record (offsets within the sector).
inline constexpr std::size_t kBpb = 11;
inline constexpr std::size_t kBpbBytesPerSector = 11;
inline constexpr std::size_t kBpbSectorsPerCluster = 13;
inline constexpr std::size_t kBpbReservedSectors = 14;
inline constexpr std::size_t kBpbFatCount = 16;
inline constexpr std::size_t kBpbRootEntries = 17;
inline constexpr std::size_t kBpbTotal16 = 19;
inline constexpr std::size_t kBpbMedia = 21;
inline constexpr std::size_t kBpbSectorsPerFat = 22;
inline constexpr std::size_t kBpbSectorsPerTrack = 24;
inline constexpr std::size_t kBpbHeads = 26;
inline constexpr std::size_t kBpbHidden = 28;
inline constexpr std::size_t kBpbTotal32 = 32;
static_assert(kBpbTotal32 + 4 == kBpb + kBpbSize);

struct Bpb {
  std::uint16_t bytes_per_sector = 0;
  std::uint8_t sectors_per_cluster = 0;
  std::uint16_t reserved_sectors = 0;
  std::uint8_t fat_count = 0;
  std::uint16_t root_entries = 0;
  std::uint16_t total16 = 0;
  std::uint8_t media = 0;
  std::uint16_t sectors_per_fat = 0;
  std::uint16_t sectors_per_track = 0;
  std::uint16_t heads = 0;
  std::uint32_t hidden = 0;
  std::uint32_t total32 = 0;
  std::uint32_t total() const { return total16 != 0 ? total16 : total32; }
};

Bpb ParseBpb(std::span<const std::uint8_t> boot);
// The 25 bytes as they stand at offset 11 of a boot record (and at offset 7 of the IOCTL block).
void WriteBpb(const Bpb& b, std::span<std::uint8_t> out);

inline constexpr std::uint32_t kDirEntrySize = 32;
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

// The diskette formats of DOS 1 and 2 and the standard ones, as DOS knows them by the media byte
// in the first byte of the FAT when the boot record has no usable BPB (as after many boot
// infections, which overwrite it).
struct OldFormat {
  std::uint8_t media;
  std::uint16_t total;
  std::uint8_t sectors_per_cluster;
  std::uint16_t root_entries;
  std::uint16_t sectors_per_fat;
  std::uint16_t sectors_per_track;
  std::uint16_t heads;
};
inline constexpr OldFormat kFormat160K{0xFE, 320, 1, 64, 1, 8, 1};
inline constexpr OldFormat kFormat180K{0xFC, 360, 1, 64, 2, 9, 1};
inline constexpr OldFormat kFormat320K{0xFF, 640, 2, 112, 1, 8, 2};
inline constexpr OldFormat kFormat360K{0xFD, 720, 2, 112, 2, 9, 2};
inline constexpr OldFormat kFormat720K{0xF9, 1440, 2, 112, 3, 9, 2};
inline constexpr OldFormat kFormat1200K{0xF9, 2400, 1, 224, 7, 15, 2};
inline constexpr OldFormat kFormat1440K{0xF0, 2880, 1, 224, 9, 18, 2};
inline constexpr OldFormat kFormat2880K{0xF0, 5760, 2, 240, 9, 36, 2};

Bpb FromOldFormat(const OldFormat& f);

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
std::uint64_t Extent(const Volume& v, const host::DiskImage& disk);

// The parameters of the volume's medium, read from its boot record at every call (a boot record
// rewritten by a program is what the next request sees), or for a diskette from the media byte
// of its FAT when the boot record has none that DOS would take.
Medium ReadMedium(const Volume& v, host::DiskImage& disk);

}  // namespace pc::dos
