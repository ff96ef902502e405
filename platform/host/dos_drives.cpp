// DOS's drive letters over the machine's disks, and the disk services DOS offers on them.
//
// Letters are assigned once, at start-up, from the partition tables as DOS does; the parameters
// of a volume are read from its medium at every request, so that a boot record rewritten by a
// program is what the next request sees (as after DOS's media check of a diskette).
#include "platform/host/dos_drives.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/machine_state.h"

namespace pc::host {
namespace {

// ---------------------------------------------------------------------------------------------
// Partition records (master and extended boot records).

constexpr std::size_t kPartitionTable = 446;
constexpr std::size_t kPartitionEntrySize = 16;
constexpr std::size_t kPartitionEntries = 4;
constexpr std::size_t kSignature = 510;  // 55h AAh
static_assert(kPartitionTable + kPartitionEntries * kPartitionEntrySize == kSignature);
constexpr std::size_t kEntryType = 4;
constexpr std::size_t kEntryStart = 8;     // dword: LBA, relative as the record's kind says
constexpr std::size_t kEntrySectors = 12;  // dword
static_assert(kEntrySectors + 4 == kPartitionEntrySize);

// The letters DOS can hand out: A to Z.
constexpr std::size_t kLetters = 26;
// An extended partition's chain of records is walked at most this far: more links than there are
// letters to give can only be a damaged or looping chain.
constexpr int kMaxChainLinks = 64;

bool HasSignature(std::span<const std::uint8_t> sector) {
  return sector[kSignature] == 0x55 && sector[kSignature + 1] == 0xAA;
}

// FAT12 (01h), FAT16 under 32 MB (04h), FAT16 of 32 MB and over (06h), FAT16 addressed by LBA
// (0Eh): the kinds of partition DOS serves as drives.
bool IsFatPartition(std::uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E;
}
// Extended partition by CHS (05h) or by LBA (0Fh).
bool IsExtendedPartition(std::uint8_t type) {
  return type == 0x05 || type == 0x0F;
}

struct PartitionEntry {
  std::uint8_t type = 0;
  std::uint32_t start = 0;
  std::uint32_t sectors = 0;
};

std::array<PartitionEntry, kPartitionEntries> ReadTable(std::span<const std::uint8_t> sector) {
  std::array<PartitionEntry, kPartitionEntries> table{};
  for (std::size_t i = 0; i < kPartitionEntries; ++i) {
    std::size_t at = kPartitionTable + i * kPartitionEntrySize;
    table[i] = {sector[at + kEntryType], Get32(sector, at + kEntryStart),
                Get32(sector, at + kEntrySectors)};
  }
  return table;
}

// An entry that describes something: an empty slot, or one starting at the record itself, is
// nothing DOS could serve.
bool Describes(const PartitionEntry& e) {
  return e.type != 0 && e.start != 0 && e.sectors != 0;
}

// ---------------------------------------------------------------------------------------------
// The BIOS parameter block of a boot record (offsets within the sector).

constexpr std::size_t kBpb = 11;
constexpr std::size_t kBpbBytesPerSector = 11;
constexpr std::size_t kBpbSectorsPerCluster = 13;
constexpr std::size_t kBpbReservedSectors = 14;
constexpr std::size_t kBpbFatCount = 16;
constexpr std::size_t kBpbRootEntries = 17;
constexpr std::size_t kBpbTotal16 = 19;
constexpr std::size_t kBpbMedia = 21;
constexpr std::size_t kBpbSectorsPerFat = 22;
constexpr std::size_t kBpbSectorsPerTrack = 24;
constexpr std::size_t kBpbHeads = 26;
constexpr std::size_t kBpbHidden = 28;
constexpr std::size_t kBpbTotal32 = 32;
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

Bpb ParseBpb(std::span<const std::uint8_t> boot) {
  Bpb b;
  b.bytes_per_sector = Get16(boot, kBpbBytesPerSector);
  b.sectors_per_cluster = boot[kBpbSectorsPerCluster];
  b.reserved_sectors = Get16(boot, kBpbReservedSectors);
  b.fat_count = boot[kBpbFatCount];
  b.root_entries = Get16(boot, kBpbRootEntries);
  b.total16 = Get16(boot, kBpbTotal16);
  b.media = boot[kBpbMedia];
  b.sectors_per_fat = Get16(boot, kBpbSectorsPerFat);
  b.sectors_per_track = Get16(boot, kBpbSectorsPerTrack);
  b.heads = Get16(boot, kBpbHeads);
  b.hidden = Get32(boot, kBpbHidden);
  // Before DOS 4.00 the bytes after a non-zero 16-bit total belong to the boot program; the
  // 32-bit total only means something when the 16-bit one is 0.
  b.total32 = b.total16 != 0 ? 0 : Get32(boot, kBpbTotal32);
  return b;
}

// The 25 bytes as they stand at offset 11 of a boot record (and at offset 7 of the IOCTL block).
void WriteBpb(const Bpb& b, std::span<std::uint8_t> out) {
  Put16(out, kBpbBytesPerSector - kBpb, b.bytes_per_sector);
  out[kBpbSectorsPerCluster - kBpb] = b.sectors_per_cluster;
  Put16(out, kBpbReservedSectors - kBpb, b.reserved_sectors);
  out[kBpbFatCount - kBpb] = b.fat_count;
  Put16(out, kBpbRootEntries - kBpb, b.root_entries);
  Put16(out, kBpbTotal16 - kBpb, b.total16);
  out[kBpbMedia - kBpb] = b.media;
  Put16(out, kBpbSectorsPerFat - kBpb, b.sectors_per_fat);
  Put16(out, kBpbSectorsPerTrack - kBpb, b.sectors_per_track);
  Put16(out, kBpbHeads - kBpb, b.heads);
  Put32(out, kBpbHidden - kBpb, b.hidden);
  Put32(out, kBpbTotal32 - kBpb, b.total32);
}

// Where the parts of a FAT12/FAT16 volume lie, in sectors from its start.
struct Layout {
  std::uint32_t root_start = 0;
  std::uint32_t root_sectors = 0;
  std::uint32_t first_data = 0;
  std::uint32_t clusters = 0;  // data clusters; the highest cluster number is this + 1
  bool fat16 = false;
};

// FAT12 below this many clusters, FAT16 from it on: the rule DOS and every FAT driver share.
constexpr std::uint32_t kMinFat16Clusters = 4085;
// Above this a volume needs FAT32, which this DOS does not serve.
constexpr std::uint32_t kMaxFat16Clusters = 65524;
constexpr std::uint32_t kDirEntrySize = 32;

// The layout that a BPB describes, or nothing when the numbers do not make a volume. Works in
// 64 bits: every field comes from a disk.
std::optional<Layout> LayoutOf(const Bpb& b) {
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
  Layout l;
  l.root_start = static_cast<std::uint32_t>(root_start);
  l.root_sectors = static_cast<std::uint32_t>(root_sectors);
  l.first_data = static_cast<std::uint32_t>(first_data);
  l.clusters = static_cast<std::uint32_t>(clusters);
  l.fat16 = clusters >= kMinFat16Clusters;
  return l;
}

bool IsPowerOfTwo(unsigned v) {
  return v != 0 && (v & (v - 1)) == 0;
}

// F0h (3.5-inch high density and "other") and F8h-FFh are the media bytes DOS knows.
bool IsMediaByte(std::uint8_t m) {
  return m == 0xF0 || m >= 0xF8;
}

// Whether DOS would take the boot record's BPB for a volume of `extent` sectors. Only 512-byte
// sectors are served: every transfer here is counted in the images' 512-byte sectors.
std::optional<Layout> UsableBpb(const Bpb& b, std::uint64_t extent) {
  if (b.bytes_per_sector != kSectorSize) return std::nullopt;
  if (!IsPowerOfTwo(b.sectors_per_cluster)) return std::nullopt;
  if (b.reserved_sectors < 1) return std::nullopt;
  if (b.fat_count != 1 && b.fat_count != 2) return std::nullopt;
  if (b.root_entries == 0) return std::nullopt;
  if (!IsMediaByte(b.media)) return std::nullopt;
  if (b.sectors_per_fat == 0) return std::nullopt;
  if (b.total() == 0 || b.total() > extent) return std::nullopt;
  return LayoutOf(b);
}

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
constexpr OldFormat kFormat160K{0xFE, 320, 1, 64, 1, 8, 1};
constexpr OldFormat kFormat180K{0xFC, 360, 1, 64, 2, 9, 1};
constexpr OldFormat kFormat320K{0xFF, 640, 2, 112, 1, 8, 2};
constexpr OldFormat kFormat360K{0xFD, 720, 2, 112, 2, 9, 2};
constexpr OldFormat kFormat720K{0xF9, 1440, 2, 112, 3, 9, 2};
constexpr OldFormat kFormat1200K{0xF9, 2400, 1, 224, 7, 15, 2};
constexpr OldFormat kFormat1440K{0xF0, 2880, 1, 224, 9, 18, 2};
constexpr OldFormat kFormat2880K{0xF0, 5760, 2, 240, 9, 36, 2};

Bpb FromOldFormat(const OldFormat& f) {
  Bpb b;
  b.bytes_per_sector = kSectorSize;
  b.sectors_per_cluster = f.sectors_per_cluster;
  b.reserved_sectors = 1;
  b.fat_count = 2;
  b.root_entries = f.root_entries;
  b.total16 = f.total;
  b.media = f.media;
  b.sectors_per_fat = f.sectors_per_fat;
  b.sectors_per_track = f.sectors_per_track;
  b.heads = f.heads;
  return b;
}

// F9h is both 720K and 1.2M; a 1.2M image is the one that holds 2400 sectors.
std::optional<OldFormat> OldFormatByMedia(std::uint8_t media, std::uint64_t image_sectors) {
  switch (media) {
    case 0xFE:
      return kFormat160K;
    case 0xFC:
      return kFormat180K;
    case 0xFF:
      return kFormat320K;
    case 0xFD:
      return kFormat360K;
    case 0xF9:
      return image_sectors >= kFormat1200K.total ? kFormat1200K : kFormat720K;
    case 0xF0:
      return kFormat1440K;
    default:
      return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------------
// The device-parameter block of the generic IOCTL (offsets from platform/bios.h).

// Device types by diskette drive, as DOS reports them.
constexpr std::uint8_t kDeviceType360K = 0;  // 5.25-inch double density (160K-360K media)
constexpr std::uint8_t kDeviceType1200K = 1;
constexpr std::uint8_t kDeviceType720K = 2;
constexpr std::uint8_t kDeviceType1440K = 7;
constexpr std::uint8_t kDeviceType2880K = 9;
constexpr std::uint16_t kAttributeNonRemovable = 0x0001;
constexpr std::uint8_t kSpecialCurrentMedium = 0x01;

// The drive type told by the medium's geometry: the image is all we know of the drive.
std::uint8_t DisketteDeviceType(const Geometry& g) {
  if (g.sectors <= 9) return g.cylinders <= 40 ? kDeviceType360K : kDeviceType720K;
  if (g.sectors <= 15) return kDeviceType1200K;
  // Up to 21 sectors a track (DMF) is still a 1.44M drive's medium.
  if (g.sectors <= 21) return kDeviceType1440K;
  return kDeviceType2880K;
}

// The highest-capacity format of a diskette drive type: the BPB DOS gives for the device
// (special-functions bit 0 clear) rather than for the medium in it.
const OldFormat& DefaultFormat(std::uint8_t device_type) {
  switch (device_type) {
    case kDeviceType1200K:
      return kFormat1200K;
    case kDeviceType720K:
      return kFormat720K;
    case kDeviceType1440K:
      return kFormat1440K;
    case kDeviceType2880K:
      return kFormat2880K;
    default:
      return kFormat360K;
  }
}

// ---------------------------------------------------------------------------------------------
// The drive parameter block of INT 21h AH=32h. Offsets up to 0Fh are shared (platform/bios.h);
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
constexpr std::uint32_t kEndOfDpbChain = 0xFFFFFFFF;
constexpr std::uint16_t kUnknownFreeClusters = 0xFFFF;
constexpr std::uint16_t kFirstDataCluster = 2;

// ---------------------------------------------------------------------------------------------
// Root directory entries.

constexpr std::size_t kDirName = 0;  // 8 + 3 bytes, blank padded
constexpr std::size_t kDirNameLength = 11;
constexpr std::size_t kDirAttribute = 11;
constexpr std::size_t kDirTime = 22;
constexpr std::size_t kDirDate = 24;
constexpr std::size_t kDirSize = 28;  // dword
static_assert(kDirSize + 4 == kDirEntrySize);
constexpr std::uint8_t kDirEndMarker = 0x00;
constexpr std::uint8_t kDirDeleted = 0xE5;
constexpr std::uint8_t kDirInitialE5 = 0x05;  // a name that really starts with E5h
constexpr std::uint8_t kAttrHidden = 0x02;
constexpr std::uint8_t kAttrSystem = 0x04;
constexpr std::uint8_t kAttrVolume = 0x08;
constexpr std::uint8_t kAttrDirectory = 0x10;
constexpr std::uint8_t kAttrLongName = 0x0F;  // read-only + hidden + system + volume

// The reserved part of the DTA, where DOS keeps the state of the search.
constexpr std::size_t kDtaDrive = 0x00;
constexpr std::size_t kDtaPattern = 0x01;  // 11 bytes
constexpr std::size_t kDtaSearchAttributes = 0x0C;
constexpr std::size_t kDtaEntryIndex = 0x0D;  // word
constexpr std::size_t kDtaDirCluster = 0x0F;  // word: 0 = root
static_assert(kDtaDirCluster + 2 <= kDtaAttribute);

// The 8.3 name in directory form, "*" and "?" as DOS expands them into an 11-byte template.
// Characters past 8 (name) and 3 (extension) are dropped, as DOS drops them.
std::array<std::uint8_t, kDirNameLength> Template(std::string_view pattern) {
  std::array<std::uint8_t, kDirNameLength> t;
  t.fill(' ');
  std::size_t dot = pattern.find('.');
  std::string_view parts[2] = {pattern.substr(0, dot), dot == std::string_view::npos
                                                           ? std::string_view()
                                                           : pattern.substr(dot + 1)};
  const std::size_t offsets[2] = {0, 8}, lengths[2] = {8, 3};
  for (int p = 0; p < 2; ++p) {
    for (std::size_t i = 0; i < parts[p].size() && i < lengths[p]; ++i) {
      std::uint8_t c = static_cast<std::uint8_t>(parts[p][i]);
      if (c == '*') {
        std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(offsets[p] + i), lengths[p] - i, '?');
        break;
      }
      if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
      t[offsets[p] + i] = c;
    }
  }
  return t;
}

bool NameMatches(std::span<const std::uint8_t> entry,
                 const std::array<std::uint8_t, kDirNameLength>& tmpl) {
  for (std::size_t i = 0; i < kDirNameLength; ++i) {
    std::uint8_t c = entry[kDirName + i];
    if (i == 0 && c == kDirInitialE5) c = kDirDeleted;
    if (tmpl[i] != '?' && tmpl[i] != c) return false;
  }
  return true;
}

// DOS's rules: a mask of exactly 08h finds volume labels only; otherwise normal files always
// match, hidden, system and directory entries only when all of their bits are in the mask, and
// the volume label only when the mask includes 08h.
bool AttributesMatch(std::uint8_t entry, std::uint16_t mask) {
  std::uint8_t m = static_cast<std::uint8_t>(mask);  // DOS looks at CL only
  if (entry & kAttrVolume) return (m & kAttrVolume) != 0;
  if (m == kAttrVolume) return false;
  return (entry & (kAttrHidden | kAttrSystem | kAttrDirectory) & ~m) == 0;
}

// "IO.SYS": the name trimmed, a dot and the extension only when there is one.
std::string DtaName(std::span<const std::uint8_t> entry) {
  std::string name(entry.begin() + kDirName, entry.begin() + kDirName + 8);
  std::string ext(entry.begin() + kDirName + 8, entry.begin() + kDirName + kDirNameLength);
  if (!name.empty() && static_cast<std::uint8_t>(name[0]) == kDirInitialE5) {
    name[0] = static_cast<char>(kDirDeleted);
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? name : name + "." + ext;
}

// ---------------------------------------------------------------------------------------------
// Failures, as DOS reports them.
//
// INT 25h/26h put AL = the device driver's error code and AH = the BIOS-level status:
//   AX 0300h  write-protected medium           (AL 00h write protect, AH 03h)
//   AX 0408h  sector past the volume or image  (AL 08h sector not found, AH 04h)
//   AX 8002h  no medium in the drive           (AL 02h not ready, AH 80h time-out)
//   AX 0201h  no such drive                    (AL 01h unknown unit)
//   AX 0207h  register form on a volume over 65535 sectors from DOS 4.00 on (AL 07h unknown
//             media); a volume whose parameters cannot be determined is bounded by its partition
//             or image instead, so that its boot record can still be read
//   AX 0103h  packet form (CX = FFFFh) before DOS 3.31, which does not know it (AL 03h unknown
//             command, AH 01h bad command)
//   AX 0105h  a buffer too small for the count (AL 05h bad request length)
//   other BIOS statuses: AH the status, AL the device error code that belongs to it.
// INT 21h requests that meet a device error fail as after the user chose Fail at DOS's
// critical-error prompt, with the extended error 13h + the device error code (15h not ready,
// 1Ah unknown media, 1Bh sector not found).

constexpr std::uint8_t kDeviceWriteProtect = 0x00;
constexpr std::uint8_t kDeviceUnknownUnit = 0x01;
constexpr std::uint8_t kDeviceNotReady = 0x02;
constexpr std::uint8_t kDeviceUnknownCommand = 0x03;
constexpr std::uint8_t kDeviceCrcError = 0x04;
constexpr std::uint8_t kDeviceBadLength = 0x05;
constexpr std::uint8_t kDeviceUnknownMedia = 0x07;
constexpr std::uint8_t kDeviceSectorNotFound = 0x08;
constexpr std::uint8_t kDeviceWriteFault = 0x0A;
constexpr std::uint8_t kDeviceGeneralFailure = 0x0C;
// DOS's extended errors 13h-1Fh are the device error codes 00h-0Ch moved up by 13h.
constexpr std::uint16_t kExtendedErrorBase = 0x13;
// The BIOS-level byte DOS pairs with device errors that do not come from the BIOS.
constexpr std::uint8_t kBiosBadAddressMark = 0x02;

std::uint8_t DeviceErrorFor(DiskStatus s) {
  switch (s) {
    case DiskStatus::WriteProtected:
      return kDeviceWriteProtect;
    case DiskStatus::SectorNotFound:
      return kDeviceSectorNotFound;
    case DiskStatus::Timeout:
    case DiskStatus::NotReady:
      return kDeviceNotReady;
    case DiskStatus::CrcError:
      return kDeviceCrcError;
    case DiskStatus::WriteFault:
      return kDeviceWriteFault;
    case DiskStatus::BadCommand:
      return kDeviceUnknownCommand;
    case DiskStatus::UnsupportedMedia:
      return kDeviceUnknownMedia;
    default:
      return kDeviceGeneralFailure;
  }
}

DosResult AbsoluteFailure(std::uint8_t bios_status, std::uint8_t device_error) {
  return DosResult{true, static_cast<std::uint16_t>(bios_status << 8 | device_error)};
}
DosResult AbsoluteFailure(DiskStatus s) {
  return AbsoluteFailure(static_cast<std::uint8_t>(s), DeviceErrorFor(s));
}
DosResult Fail(std::uint16_t error) {
  return DosResult{true, error};
}

// ---------------------------------------------------------------------------------------------

bool AtLeast(DosVersion v, std::uint8_t major, std::uint8_t minor) {
  return v.major > major || (v.major == major && v.minor >= minor);
}

std::string Hex(std::uint64_t v, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kDigits[v & 15];
  return s + "h";
}

// A volume DOS gave a letter to.
struct Volume {
  std::uint8_t bios_drive = 0;
  std::uint8_t unit = 0;  // the unit number within the disk driver
  bool fixed = false;
  std::uint64_t start = 0;    // first sector on the disk
  std::uint64_t sectors = 0;  // the partition's size (a diskette: its whole image)
  std::uint32_t hidden = 0;   // what DOS reports as hidden sectors
};

// What a request finds behind a letter.
enum class Access : std::uint8_t { Ready, InvalidDrive, NotReady };

// The parameters of the medium now in a drive.
struct Medium {
  bool known = false;               // false: DOS could not tell the parameters
  std::optional<DiskStatus> error;  // the boot record could not be read
  Bpb bpb;
  Layout layout;
};

class DosSystem final : public DosDrives {
 public:
  DosSystem(Machine& machine, const DosConfig& config) : machine_(machine), config_(config) {
    AssignLetters();
    ApplySubstitutions();
    TraceLetters();
  }

  DosVersion Version() const override { return config_.version; }

  DosResult AbsoluteRead(std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                         bool packet_form, std::span<std::uint8_t> buffer) override {
    return Absolute(false, drive_index, first, count, packet_form, buffer, {});
  }
  DosResult AbsoluteWrite(std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                          bool packet_form, std::span<const std::uint8_t> buffer) override {
    return Absolute(true, drive_index, first, count, packet_form, {}, buffer);
  }

  DiskFreeSpace GetDiskFreeSpace(std::uint8_t drive_number) override {
    DiskFreeSpace r;
    const Volume* v = nullptr;
    DiskImage* disk = nullptr;
    if (Lookup(drive_number, v, disk) != Access::Ready) return r;
    Medium m = ReadMedium(*v, *disk);
    if (!m.known) return r;
    std::optional<std::uint32_t> free = CountFreeClusters(*v, *disk, m);
    if (!free) return r;
    r.ax = m.bpb.sectors_per_cluster;
    r.bx = static_cast<std::uint16_t>(*free);
    r.cx = m.bpb.bytes_per_sector;
    r.dx = static_cast<std::uint16_t>(m.layout.clusters);
    return r;
  }

  AllocationInfo GetAllocationInfo(std::uint8_t drive_number) override {
    AllocationInfo r;
    const Volume* v = nullptr;
    DiskImage* disk = nullptr;
    if (Lookup(drive_number, v, disk) != Access::Ready) return r;
    Medium m = ReadMedium(*v, *disk);
    if (!m.known) return r;
    r.al = m.bpb.sectors_per_cluster;
    r.cx = m.bpb.bytes_per_sector;
    r.dx = static_cast<std::uint16_t>(m.layout.clusters);
    r.media = m.bpb.media;
    return r;
  }

  DpbResult GetDriveParameterBlock(std::uint8_t drive_number) override {
    DpbResult r;
    const Volume* v = nullptr;
    DiskImage* disk = nullptr;
    int letter = -1;
    if (Lookup(drive_number, v, disk, &letter) != Access::Ready) return r;
    Medium m = ReadMedium(*v, *disk);
    if (!m.known) return r;
    std::span<std::uint8_t> d(r.dpb);
    const Bpb& b = m.bpb;
    d[kDpbDrive] = static_cast<std::uint8_t>(letter);
    d[kDpbUnit] = v->unit;
    Put16(d, kDpbBytesPerSector, b.bytes_per_sector);
    d[kDpbClusterMask] = static_cast<std::uint8_t>(b.sectors_per_cluster - 1);
    d[kDpbClusterShift] = static_cast<std::uint8_t>(std::countr_zero(b.sectors_per_cluster));
    Put16(d, kDpbReservedSectors, b.reserved_sectors);
    d[kDpbFatCount] = b.fat_count;
    Put16(d, kDpbRootEntries, b.root_entries);
    Put16(d, kDpbFirstDataSector, static_cast<std::uint16_t>(m.layout.first_data));
    Put16(d, kDpbHighestCluster, static_cast<std::uint16_t>(m.layout.clusters + 1));
    const auto root = static_cast<std::uint16_t>(m.layout.root_start);
    if (AtLeast(config_.version, 4, 0)) {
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
      if (config_.version.major >= 3) {
        Put16(d, kDpb3SearchStart, kFirstDataCluster);
        Put16(d, kDpb3FreeClusters, kUnknownFreeClusters);
      }
      // DOS 2: the current directory is the root (cluster 0, empty path).
    }
    r.al = 0x00;
    return r;
  }

  DosResult GenericIoctl(std::uint8_t drive_number, std::uint8_t category, std::uint8_t function,
                         std::span<std::uint8_t> params) override {
    // The generic IOCTL for block devices came with DOS 3.20.
    if (!AtLeast(config_.version, 3, 20) || category != kIoctlDiskCategory ||
        function != kIoctlGetDeviceParameters || params.size() < kDeviceParamsSize) {
      return Fail(kDosErrorInvalidFunction);
    }
    const Volume* v = nullptr;
    DiskImage* disk = nullptr;
    switch (Lookup(drive_number, v, disk)) {
      case Access::InvalidDrive:
        return Fail(kDosErrorInvalidDrive);
      case Access::NotReady:
        return Fail(kDosErrorNotReady);
      case Access::Ready:
        break;
    }
    const bool current = (params[kDeviceParamsSpecial] & kSpecialCurrentMedium) != 0;
    const Geometry& g = disk->geometry();
    std::uint8_t type = v->fixed ? kDeviceTypeFixedDisk : DisketteDeviceType(g);
    Bpb bpb;
    if (current || v->fixed) {
      Medium m = ReadMedium(*v, *disk);
      if (m.error) return Fail(kExtendedErrorBase + DeviceErrorFor(*m.error));
      if (!m.known) return Fail(kExtendedErrorBase + kDeviceUnknownMedia);
      bpb = m.bpb;
      bpb.hidden = v->hidden;
    } else {
      bpb = FromOldFormat(DefaultFormat(type));
    }
    std::uint32_t cylinders = g.cylinders;
    if (v->fixed) {
      // A fixed disk's volume spans the cylinders its sectors fill.
      std::uint64_t per_cylinder = std::uint64_t{g.heads} * g.sectors;
      cylinders = per_cylinder == 0 ? 0
                                    : static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                          (bpb.total() + per_cylinder - 1) / per_cylinder, 0xFFFF));
    }
    params[kDeviceParamsType] = type;
    Put16(params, kDeviceParamsAttributes, v->fixed ? kAttributeNonRemovable : 0);
    Put16(params, kDeviceParamsCylinders,
          static_cast<std::uint16_t>(std::min<std::uint32_t>(cylinders, 0xFFFF)));
    params[kDeviceParamsMediaType] = 0;
    WriteBpb(bpb, params.subspan(kDeviceParamsBpb, kBpbSize));
    return DosResult{false, 0};
  }

  void SetDta(std::span<std::uint8_t, kDtaSize> dta) override { dta_ = dta.data(); }

  DosResult FindFirst(std::string_view path, std::uint16_t attributes) override {
    std::uint8_t drive_number = 0;
    if (path.size() >= 2 && path[1] == ':') {
      char c = path[0];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (c < 'A' || c > 'Z') return Fail(kDosErrorPathNotFound);
      drive_number = static_cast<std::uint8_t>(c - 'A' + 1);
      path.remove_prefix(2);
    }
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) path.remove_prefix(1);
    // Only the root directory is searched: a path through a subdirectory is not found.
    if (path.empty() || path.find_first_of("\\/") != std::string_view::npos) {
      return Fail(kDosErrorPathNotFound);
    }
    const Volume* v = nullptr;
    DiskImage* disk = nullptr;
    int letter = -1;
    switch (Lookup(drive_number, v, disk, &letter)) {
      case Access::InvalidDrive:
        return Fail(kDosErrorPathNotFound);
      case Access::NotReady:
        return Fail(kDosErrorNotReady);
      case Access::Ready:
        break;
    }
    Medium m = ReadMedium(*v, *disk);
    if (m.error) return Fail(kExtendedErrorBase + DeviceErrorFor(*m.error));
    if (!m.known) return Fail(kExtendedErrorBase + kDeviceUnknownMedia);

    const auto tmpl = Template(path);
    SectorBuffer sector;
    std::uint32_t index = 0;
    for (std::uint32_t s = 0; s < m.layout.root_sectors; ++s) {
      DiskStatus st = disk->Read(v->start + m.layout.root_start + s, 1, sector);
      if (st != DiskStatus::Success) return Fail(kExtendedErrorBase + DeviceErrorFor(st));
      for (std::size_t at = 0; at < kSectorSize; at += kDirEntrySize, ++index) {
        if (index >= m.bpb.root_entries) return Fail(kDosErrorNoMoreFiles);
        std::span<const std::uint8_t> e(sector.data() + at, kDirEntrySize);
        if (e[kDirName] == kDirEndMarker) return Fail(kDosErrorNoMoreFiles);
        if (e[kDirName] == kDirDeleted || e[kDirAttribute] == kAttrLongName) continue;
        if (!AttributesMatch(e[kDirAttribute], attributes) || !NameMatches(e, tmpl)) continue;
        FillDta(e, tmpl, static_cast<std::uint8_t>(letter), attributes, index);
        return DosResult{false, 0};
      }
    }
    return Fail(kDosErrorNoMoreFiles);
  }

 private:
  // -- letters ----------------------------------------------------------------------------------

  void AddVolume(std::size_t& next, Volume v) {
    if (next >= kLetters) return;
    v.unit = static_cast<std::uint8_t>(next);
    letters_[next++] = v;
  }

  void AssignLetters() {
    std::size_t next = 0;
    // A: and B: are always there, with or without a diskette.
    for (std::uint8_t d : {kDriveA, kDriveB}) {
      Volume v;
      v.bios_drive = d;
      AddVolume(next, v);
    }
    struct DiskTable {
      std::uint8_t bios_drive;
      std::array<PartitionEntry, kPartitionEntries> table{};
      std::array<bool, kPartitionEntries> lettered{};
    };
    std::vector<DiskTable> disks;
    for (std::uint8_t d : {kFirstFixedDisk, kSecondFixedDisk}) {
      DiskImage* disk = machine_.Drive(d);
      if (disk == nullptr) continue;
      SectorBuffer mbr;
      if (disk->Read(0, 1, mbr) != DiskStatus::Success || !HasSignature(mbr)) continue;
      disks.push_back(DiskTable{d, ReadTable(mbr), {}});
    }
    auto primary = [&](DiskTable& t, std::size_t i) {
      const PartitionEntry& e = t.table[i];
      Volume v;
      v.bios_drive = t.bios_drive;
      v.fixed = true;
      v.start = e.start;
      v.sectors = e.sectors;
      v.hidden = e.start;
      t.lettered[i] = true;
      AddVolume(next, v);
    };
    // The first primary FAT partition of each disk in turn...
    for (DiskTable& t : disks) {
      for (std::size_t i = 0; i < kPartitionEntries; ++i) {
        if (Describes(t.table[i]) && IsFatPartition(t.table[i].type)) {
          primary(t, i);
          break;
        }
      }
    }
    // ...then the logical drives of each disk's extended partition...
    for (DiskTable& t : disks) {
      for (const PartitionEntry& e : t.table) {
        if (Describes(e) && IsExtendedPartition(e.type)) {
          AddLogicalDrives(next, t.bios_drive, e.start);
          break;  // DOS serves one extended partition per disk
        }
      }
    }
    // ...then, from DOS 5.00 on, the other primary FAT partitions.
    if (AtLeast(config_.version, 5, 0)) {
      for (DiskTable& t : disks) {
        for (std::size_t i = 0; i < kPartitionEntries; ++i) {
          if (!t.lettered[i] && Describes(t.table[i]) && IsFatPartition(t.table[i].type)) {
            primary(t, i);
          }
        }
      }
    }
  }

  // Each extended boot record holds one logical drive (its start relative to that record) and a
  // link to the next record (relative to the start of the extended partition).
  void AddLogicalDrives(std::size_t& next, std::uint8_t bios_drive, std::uint32_t extended_start) {
    DiskImage* disk = machine_.Drive(bios_drive);
    std::vector<std::uint64_t> seen;
    std::uint64_t record = extended_start;
    for (int link = 0; link < kMaxChainLinks && next < kLetters; ++link) {
      if (std::find(seen.begin(), seen.end(), record) != seen.end()) return;  // a loop
      seen.push_back(record);
      SectorBuffer ebr;
      if (disk->Read(record, 1, ebr) != DiskStatus::Success || !HasSignature(ebr)) return;
      auto table = ReadTable(ebr);
      for (const PartitionEntry& e : table) {
        if (Describes(e) && IsFatPartition(e.type)) {
          Volume v;
          v.bios_drive = bios_drive;
          v.fixed = true;
          v.start = record + e.start;
          v.sectors = e.sectors;
          v.hidden = e.start;  // DOS reports the offset from the record that describes it
          AddVolume(next, v);
          break;
        }
      }
      auto link_entry = std::find_if(table.begin(), table.end(), [](const PartitionEntry& e) {
        return Describes(e) && IsExtendedPartition(e.type);
      });
      if (link_entry == table.end()) return;
      record = std::uint64_t{extended_start} + link_entry->start;
    }
  }

  // A substituted letter is served from the drive it names; a chain of substitutions is followed
  // to a real drive, and one that loops or ends at no drive leaves its letter invalid.
  void ApplySubstitutions() {
    for (std::size_t i = 0; i < kLetters; ++i)
      served_by_[i] = letters_[i] ? static_cast<int>(i) : -1;
    std::array<int, kLetters> named{};
    named.fill(-1);
    for (const auto& [from, to] : config_.substitutions) {
      if (from < 'A' || from > 'Z' || to < 'A' || to > 'Z') continue;
      named[static_cast<std::size_t>(from - 'A')] = to - 'A';
    }
    for (std::size_t i = 0; i < kLetters; ++i) {
      if (named[i] < 0) continue;
      int at = named[i];
      for (std::size_t hop = 0;
           hop < kLetters && at >= 0 && named[static_cast<std::size_t>(at)] >= 0; ++hop) {
        at = named[static_cast<std::size_t>(at)];
      }
      bool real = at >= 0 && named[static_cast<std::size_t>(at)] < 0 &&
                  letters_[static_cast<std::size_t>(at)];
      served_by_[i] = real ? at : -1;
    }
  }

  void TraceLetters() {
    if (!machine_.trace.enabled()) return;
    for (std::size_t i = 0; i < kLetters; ++i) {
      if (served_by_[i] < 0) continue;
      std::string line = "DOS drive ";
      line += static_cast<char>('A' + i);
      line += ':';
      if (served_by_[i] != static_cast<int>(i)) {
        line += " served from ";
        line += static_cast<char>('A' + served_by_[i]);
        line += ':';
      } else {
        const Volume& v = *letters_[i];
        line += " on " + Hex(v.bios_drive, 2);
        if (v.fixed) {
          line += ", sectors " + std::to_string(v.start) + "-" +
                  std::to_string(v.start + v.sectors - 1);
        }
      }
      machine_.trace.Add(line);
    }
  }

  // -- requests --------------------------------------------------------------------------------

  int DefaultLetter() const {
    const std::string& p = machine_.program_path;
    if (p.size() >= 2 && p[1] == ':' && p[0] >= 'A' && p[0] <= 'Z' &&
        served_by_[static_cast<std::size_t>(p[0] - 'A')] >= 0) {
      return p[0] - 'A';
    }
    return served_by_[2] >= 0 ? 2 : 0;  // the boot drive: C: when there is one
  }

  // `drive_number` 0 is the default drive, 1 = A:. `letter` receives the drive that serves it.
  Access Lookup(std::uint8_t drive_number, const Volume*& v, DiskImage*& disk,
                int* letter = nullptr) const {
    int index = drive_number == 0 ? DefaultLetter() : drive_number - 1;
    return LookupIndex(index, v, disk, letter);
  }

  Access LookupIndex(int index, const Volume*& v, DiskImage*& disk, int* letter = nullptr) const {
    if (index < 0 || index >= static_cast<int>(kLetters)) return Access::InvalidDrive;
    int served = served_by_[static_cast<std::size_t>(index)];
    if (served < 0) return Access::InvalidDrive;
    v = &*letters_[static_cast<std::size_t>(served)];
    if (letter != nullptr) *letter = served;
    disk = machine_.Drive(v->bios_drive);
    return disk == nullptr ? Access::NotReady : Access::Ready;
  }

  // The sectors a volume may hold: its partition, or for a diskette the larger of the image and
  // its geometry (a short dump still has the sectors its format promises).
  std::uint64_t Extent(const Volume& v, const DiskImage& disk) const {
    if (v.fixed) return v.sectors;
    return std::max<std::uint64_t>(disk.sector_count(), disk.geometry().total());
  }

  Medium ReadMedium(const Volume& v, DiskImage& disk) const {
    Medium m;
    SectorBuffer boot;
    DiskStatus st = disk.Read(v.start, 1, boot);
    if (st != DiskStatus::Success) {
      m.error = st;
      return m;
    }
    Bpb b = ParseBpb(boot);
    if (std::optional<Layout> l = UsableBpb(b, Extent(v, disk))) {
      m.known = true;
      m.bpb = b;
      m.layout = *l;
      return m;
    }
    if (v.fixed) return m;
    SectorBuffer fat;
    if (disk.Read(v.start + 1, 1, fat) != DiskStatus::Success) return m;
    std::optional<OldFormat> f = OldFormatByMedia(fat[0], disk.sector_count());
    if (!f) return m;
    m.bpb = FromOldFormat(*f);
    std::optional<Layout> l = LayoutOf(m.bpb);
    if (!l) return m;
    m.known = true;
    m.layout = *l;
    return m;
  }

  // Free clusters as the first FAT records them; entries the FAT is too short to hold count as
  // used. Nothing when the FAT cannot be read.
  std::optional<std::uint32_t> CountFreeClusters(const Volume& v, DiskImage& disk,
                                                 const Medium& m) const {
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

  DosResult Absolute(bool write, std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                     bool packet_form, std::span<std::uint8_t> in,
                     std::span<const std::uint8_t> out) {
    DosResult r = Transfer(write, drive_index, first, count, packet_form, in, out);
    if (machine_.trace.enabled()) {
      std::string line = write ? "INT 26h write " : "INT 25h read ";
      line += drive_index < kLetters ? std::string(1, static_cast<char>('A' + drive_index)) + ":"
                                     : "drive " + Hex(drive_index, 2);
      line += " sector " + std::to_string(first) + " count " + std::to_string(count) +
              (packet_form ? " (packet)" : " (registers)");
      line += r.carry ? ": failed, AX=" + Hex(r.ax, 4) : ": ok";
      machine_.trace.Add(line);
    }
    return r;
  }

  DosResult Transfer(bool write, std::uint8_t drive_index, std::uint32_t first, std::uint16_t count,
                     bool packet_form, std::span<std::uint8_t> in,
                     std::span<const std::uint8_t> out) {
    // The packet form (CX = FFFFh) came with DOS 3.31; earlier versions do not know it.
    if (packet_form && !AtLeast(config_.version, 3, 31)) {
      return AbsoluteFailure(static_cast<std::uint8_t>(DiskStatus::BadCommand),
                             kDeviceUnknownCommand);
    }
    const Volume* v = nullptr;
    DiskImage* disk = nullptr;
    switch (LookupIndex(drive_index, v, disk)) {
      case Access::InvalidDrive:
        return AbsoluteFailure(kBiosBadAddressMark, kDeviceUnknownUnit);
      case Access::NotReady:
        return AbsoluteFailure(DiskStatus::Timeout);
      case Access::Ready:
        break;
    }
    // DOS checks a transfer against the volume it knows; for one whose parameters it cannot
    // tell, the partition or the medium is the limit, so that its boot record can still be read.
    Medium m = ReadMedium(*v, *disk);
    const std::uint64_t total = m.known ? m.bpb.total() : Extent(*v, *disk);
    // From DOS 4.00 on the register form is refused for a volume that needs 32-bit sector numbers.
    if (!packet_form && AtLeast(config_.version, 4, 0) && total > 0xFFFF) {
      return AbsoluteFailure(kBiosBadAddressMark, kDeviceUnknownMedia);
    }
    const std::size_t bytes = std::size_t{count} * kSectorSize;
    if ((write ? out.size() : in.size()) < bytes) {
      return AbsoluteFailure(static_cast<std::uint8_t>(DiskStatus::BadCommand), kDeviceBadLength);
    }
    if (count == 0) return DosResult{false, 0};
    if (std::uint64_t{first} + count > total) return AbsoluteFailure(DiskStatus::SectorNotFound);
    DiskStatus st = write ? disk->Write(v->start + first, count, out.first(bytes))
                          : disk->Read(v->start + first, count, in.first(bytes));
    if (st != DiskStatus::Success) return AbsoluteFailure(st);
    return DosResult{false, 0};
  }

  void FillDta(std::span<const std::uint8_t> e,
               const std::array<std::uint8_t, kDirNameLength>& tmpl, std::uint8_t letter,
               std::uint16_t attributes, std::uint32_t index) {
    std::span<std::uint8_t> d(dta_, kDtaSize);
    std::fill(d.begin(), d.end(), 0);
    d[kDtaDrive] = static_cast<std::uint8_t>(letter + 1);
    std::copy(tmpl.begin(), tmpl.end(), d.begin() + kDtaPattern);
    d[kDtaSearchAttributes] = static_cast<std::uint8_t>(attributes);
    Put16(d, kDtaEntryIndex, static_cast<std::uint16_t>(index));
    Put16(d, kDtaDirCluster, 0);
    d[kDtaAttribute] = e[kDirAttribute];
    Put16(d, kDtaTime, Get16(e, kDirTime));
    Put16(d, kDtaDate, Get16(e, kDirDate));
    Put32(d, kDtaFileSize, Get32(e, kDirSize));
    std::string name = DtaName(e);
    std::copy(name.begin(), name.end(), d.begin() + kDtaName);  // at most 12 bytes, then a zero
  }

  Machine& machine_;
  DosConfig config_;
  std::array<std::optional<Volume>, kLetters> letters_{};
  std::array<int, kLetters> served_by_{};  // the letter that serves each letter, or -1
  // DOS's own DTA (PSP:80h) until the program sets one.
  std::array<std::uint8_t, kDtaSize> default_dta_{};
  std::uint8_t* dta_ = default_dta_.data();
};

}  // namespace

std::unique_ptr<DosDrives> DosDrives::Create(Machine& machine, const DosConfig& config) {
  return std::make_unique<DosSystem>(machine, config);
}

}  // namespace pc::host
