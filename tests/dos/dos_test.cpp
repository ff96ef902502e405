// DOS's drive letters and disk services (INT 21h, 25h, 26h) over real diskette and fixed-disk
// images made by mkfs.fat, sfdisk and mtools.
#include "platform/pc/dos/dos.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/program.h"
#include "platform/host/media/disk_image.h"
#include "platform/layout/boot_sector.h"
#include "tests/support/images.h"
#include "tests/support/machine.h"

namespace {

using testsupport::MakeDiskette;
using testsupport::MakeFixedDisk;
using testsupport::MakeSparseFile;
using testsupport::MustRun;
using testsupport::Quote;
using testsupport::ReadSector;
using testsupport::TempDir;
using testsupport::WriteSector;
using Bytes = std::vector<std::uint8_t>;

std::uint16_t Get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Get32(const std::uint8_t* p) {
  return Get16(p) | std::uint32_t{Get16(p + 2)} << 16;
}

constexpr std::size_t kBootVolumeId = 39;  // dword of the FAT12/16 extended boot record
constexpr std::size_t kBootBpb = pc::layout::kBpbOffset;

// A machine with these drives and this DOS, current for the object's life.
class Pc {
 public:
  explicit Pc(const testsupport::DriveImages& d, pc::dos::DosConfig config = {})
      : pc_({.drives = testsupport::Drives(d),
             .dos = std::move(config),
             .trace_in_memory = true,
             .program_path = "C:\\TEST.EXE"}) {}
  const std::vector<std::string>& trace() { return pc_.run().trace.lines(); }

 private:
  testsupport::TestPc pc_;
};

pc::dos::DosConfig Dos(std::uint8_t major, std::uint8_t minor) {
  pc::dos::DosConfig c;
  c.version = {major, minor};
  return c;
}

std::uint8_t Index(char letter) {
  return static_cast<std::uint8_t>(letter - 'A');
}
std::uint8_t Number(char letter) {
  return static_cast<std::uint8_t>(letter - 'A' + 1);
}

// Sector `first` of a drive through the register form.
std::optional<Bytes> ReadLogical(char letter, std::uint16_t first = 0) {
  Bytes b(pc::kSectorSize);
  pc::DosResult r = pc::DosAbsoluteRead(Index(letter), 1, first, b);
  if (!r.ok()) return std::nullopt;
  return b;
}

// The volume serial number in a drive's boot record, 0 when it cannot be read.
std::uint32_t VolumeId(char letter) {
  std::optional<Bytes> boot = ReadLogical(letter);
  return boot ? Get32(boot->data() + kBootVolumeId) : 0;
}

std::array<std::uint8_t, pc::kDiskIoPacketSize> Packet(std::uint32_t first, std::uint16_t count) {
  std::array<std::uint8_t, pc::kDiskIoPacketSize> p{};
  for (int i = 0; i < 4; ++i)
    p[pc::kPacketFirstSector + i] = static_cast<std::uint8_t>(first >> (8 * i));
  p[pc::kPacketCount] = static_cast<std::uint8_t>(count);
  p[pc::kPacketCount + 1] = static_cast<std::uint8_t>(count >> 8);
  return p;
}

pc::DosResult GetDeviceParameters(char letter, std::array<std::uint8_t, pc::kDeviceParamsSize>& p,
                                  std::uint8_t special = 1) {
  p.fill(0);
  p[pc::kDeviceParamsSpecial] = special;
  return pc::DosGenericIoctl(Number(letter), pc::kIoctlDiskCategory, pc::kIoctlGetDeviceParameters,
                             p);
}

std::uint32_t IoctlHidden(const std::array<std::uint8_t, pc::kDeviceParamsSize>& p) {
  return Get32(p.data() + pc::kDeviceParamsBpb + 17);
}

// ---------------------------------------------------------------------------------------------
// Diskettes of every standard format, as mkfs.fat makes them with the parameters DOS gives each.

struct DisketteCase {
  unsigned kb;
  std::uint8_t media;
  std::uint8_t sectors_per_cluster;
  std::uint16_t root_entries;
  std::uint16_t sectors_per_fat;
  std::uint16_t highest_cluster;
  std::uint8_t device_type;
  std::uint16_t cylinders;
};

const DisketteCase kDiskettes[] = {
    {160, 0xFE, 1, 64, 1, 314, 0, 40},    {180, 0xFC, 1, 64, 2, 352, 0, 40},
    {320, 0xFF, 2, 112, 1, 316, 0, 40},   {360, 0xFD, 2, 112, 2, 355, 0, 40},
    {720, 0xF9, 2, 112, 3, 714, 2, 80},   {1200, 0xF9, 1, 224, 7, 2372, 1, 80},
    {1440, 0xF0, 1, 224, 9, 2848, 7, 80}, {2880, 0xF0, 2, 240, 9, 2864, 9, 80},
};

class DisketteFormats : public testing::TestWithParam<DisketteCase> {};

TEST_P(DisketteFormats, ParametersAreMkfsFats) {
  const DisketteCase& c = GetParam();
  TempDir dir;
  std::string img = MakeDiskette(dir, "a.img", c.kb);
  Pc machine({.fda = img});

  pc::AllocationInfo a = pc::DosGetAllocationInfo(Number('A'));
  EXPECT_EQ(a.al, c.sectors_per_cluster);
  EXPECT_EQ(a.cx, 512);
  EXPECT_EQ(a.dx, c.highest_cluster - 1);
  EXPECT_EQ(a.media, c.media);

  pc::DpbResult d = pc::DosGetDriveParameterBlock(Number('A'));
  ASSERT_EQ(d.al, 0x00);
  EXPECT_EQ(d.dpb[pc::kDpbDrive], 0);
  EXPECT_EQ(d.dpb[pc::kDpbUnit], 0);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbBytesPerSector]), 512);
  EXPECT_EQ(d.dpb[pc::kDpbClusterMask], c.sectors_per_cluster - 1);
  EXPECT_EQ(1 << d.dpb[pc::kDpbClusterShift], c.sectors_per_cluster);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbReservedSectors]), 1);
  EXPECT_EQ(d.dpb[pc::kDpbFatCount], 2);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbRootEntries]), c.root_entries);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbFirstDataSector]),
            1 + 2 * c.sectors_per_fat + c.root_entries * 32 / 512);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbHighestCluster]), c.highest_cluster);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbSectorsPerFat]), c.sectors_per_fat);  // a word from DOS 4.00
  EXPECT_EQ(Get16(&d.dpb[0x11]), 1 + 2 * c.sectors_per_fat);           // root directory sector
  EXPECT_EQ(d.dpb[0x17], c.media);                                     // DOS 4.00 layout

  // An empty diskette: every cluster is free.
  pc::DiskFreeSpace f = pc::DosGetDiskFreeSpace(Number('A'));
  EXPECT_EQ(f.ax, c.sectors_per_cluster);
  EXPECT_EQ(f.bx, c.highest_cluster - 1);
  EXPECT_EQ(f.cx, 512);
  EXPECT_EQ(f.dx, c.highest_cluster - 1);

  std::array<std::uint8_t, pc::kDeviceParamsSize> p;
  ASSERT_TRUE(GetDeviceParameters('A', p).ok());
  EXPECT_EQ(p[pc::kDeviceParamsType], c.device_type);
  EXPECT_EQ(Get16(&p[pc::kDeviceParamsAttributes]), 0);  // removable
  EXPECT_EQ(Get16(&p[pc::kDeviceParamsCylinders]), c.cylinders);
  Bytes boot = ReadSector(img, 0);
  // mkfs.fat's BPB, except that the 32-bit total only counts when the 16-bit one is 0.
  Bytes expected(boot.begin() + kBootBpb, boot.begin() + kBootBpb + pc::kBpbSize);
  std::fill(expected.end() - 4, expected.end(), 0);
  EXPECT_EQ(
      Bytes(p.begin() + pc::kDeviceParamsBpb, p.begin() + pc::kDeviceParamsBpb + pc::kBpbSize),
      expected);
}

// After a boot infection that overwrote the BPB, DOS knows the format by the FAT's media byte
// (all but 2.88M, whose F0h stands for 1.44M).
class OldFormats : public DisketteFormats {};

TEST_P(OldFormats, OverwrittenBpbFallsBackOnTheFatMediaByte) {
  const DisketteCase& c = GetParam();
  TempDir dir;
  std::string img = MakeDiskette(dir, "a.img", c.kb);
  Bytes virus(512, 0xCD);
  virus[510] = 0x55;
  virus[511] = 0xAA;
  WriteSector(img, 0, virus);
  Pc machine({.fda = img});

  pc::DpbResult d = pc::DosGetDriveParameterBlock(Number('A'));
  ASSERT_EQ(d.al, 0x00);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbHighestCluster]), c.highest_cluster);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbSectorsPerFat]), c.sectors_per_fat);
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbRootEntries]), c.root_entries);
  EXPECT_EQ(d.dpb[pc::kDpbFatCount], 2);
  EXPECT_EQ(pc::DosGetAllocationInfo(Number('A')).media, c.media);
  EXPECT_EQ(pc::DosGetDiskFreeSpace(Number('A')).bx, c.highest_cluster - 1);

  // The IOCTL reports the format's BPB, not the virus's bytes.
  std::array<std::uint8_t, pc::kDeviceParamsSize> p;
  ASSERT_TRUE(GetDeviceParameters('A', p).ok());
  const std::uint8_t* bpb = p.data() + pc::kDeviceParamsBpb;
  EXPECT_EQ(Get16(bpb + 0), 512);
  EXPECT_EQ(bpb[2], c.sectors_per_cluster);
  EXPECT_EQ(Get16(bpb + 8), c.kb * 2);  // total sectors
  EXPECT_EQ(bpb[10], c.media);

  // And the infected record itself can still be read.
  EXPECT_EQ(ReadLogical('A'), virus);
}

std::string SizeName(const testing::TestParamInfo<DisketteCase>& i) {
  return std::to_string(i.param.kb) + "K";
}
INSTANTIATE_TEST_SUITE_P(Sizes, DisketteFormats, testing::ValuesIn(kDiskettes), SizeName);
INSTANTIATE_TEST_SUITE_P(Sizes, OldFormats,
                         testing::ValuesIn(std::begin(kDiskettes), std::end(kDiskettes) - 1),
                         SizeName);

// A boot record without a usable BPB over a FAT whose media byte DOS does not know: the volume
// keeps its letter and its sector 0 is readable, but DOS reports no parameters for it.
TEST(UnknownMedium, KeepsItsLetterAndItsBootRecordIsReadable) {
  TempDir dir;
  std::string img = MakeDiskette(dir, "a.img", 1440);
  Bytes junk(512, 0x00);
  junk[0] = 0xEB;
  WriteSector(img, 0, junk);
  Bytes fat = ReadSector(img, 1);
  fat[0] = 0x12;
  WriteSector(img, 1, fat);
  Pc machine({.fda = img});

  EXPECT_EQ(pc::DosGetDriveParameterBlock(Number('A')).al, 0xFF);
  EXPECT_EQ(pc::DosGetAllocationInfo(Number('A')).al, 0xFF);
  EXPECT_EQ(pc::DosGetDiskFreeSpace(Number('A')).ax, 0xFFFF);
  std::array<std::uint8_t, pc::kDeviceParamsSize> p;
  EXPECT_EQ(GetDeviceParameters('A', p).carry, true);
  EXPECT_EQ(ReadLogical('A'), junk);
  // Its extent is the image's: past the image is past the volume.
  Bytes b(512);
  EXPECT_EQ(pc::DosAbsoluteRead(Index('A'), 1, 2880, b).ax, 0x0408);
}

// The BPB checks: each broken field alone makes DOS ignore the BPB, and then the FAT's media byte
// (F0h here) gives the 1.44M format.
TEST(UnknownMedium, EachBrokenBpbFieldIsRefused) {
  struct Field {
    const char* what;
    std::size_t offset;
    std::uint16_t value;
    bool word;
  };
  const Field fields[] = {
      {"bytes per sector 500", 11, 500, true},
      {"sectors per cluster 3", 13, 3, false},
      {"sectors per cluster 0", 13, 0, false},
      {"reserved 0", 14, 0, true},
      {"FATs 0", 16, 0, false},
      {"FATs 3", 16, 3, false},
      {"root entries 0", 17, 0, true},
      {"total past the image", 19, 2881, true},
      {"media E5h", 21, 0xE5, false},
      {"sectors per FAT 0", 22, 0, true},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.what);
    TempDir dir;
    std::string img = MakeDiskette(dir, "a.img", 1440);
    Bytes boot = ReadSector(img, 0);
    // A BPB that would differ visibly from the fallback: one sector per cluster becomes two.
    boot[13] = 2;
    boot[f.offset] = static_cast<std::uint8_t>(f.value);
    if (f.word) boot[f.offset + 1] = static_cast<std::uint8_t>(f.value >> 8);
    WriteSector(img, 0, boot);
    Pc machine({.fda = img});
    pc::DpbResult d = pc::DosGetDriveParameterBlock(Number('A'));
    ASSERT_EQ(d.al, 0x00);
    EXPECT_EQ(d.dpb[pc::kDpbClusterMask], 0);  // the 1.44M format's one sector per cluster
    EXPECT_EQ(Get16(&d.dpb[pc::kDpbHighestCluster]), 2848);
  }
}

// ---------------------------------------------------------------------------------------------
// Fixed disks: letters as DOS assigns them.

struct Partition {
  std::uint32_t start = 0;
  std::uint32_t sectors = 0;
  int type = 6;
  std::uint32_t volume_id = 0;  // 0: not formatted
  int fat = 16;
};

// A fixed disk of `sectors` sectors partitioned by sfdisk (an extended partition's logical drives
// follow the primaries in `parts`) and formatted by mkfs.fat.
std::string MakePartitionedDisk(const TempDir& dir, const std::string& name, std::uint64_t sectors,
                                const std::vector<Partition>& parts) {
  std::string path = dir.File(name);
  MakeSparseFile(path, sectors * 512);
  std::string script = "label: dos\\n";
  for (const Partition& p : parts) {
    char type[8];
    std::snprintf(type, sizeof type, "%x", p.type);
    script += "start=" + std::to_string(p.start) + ", size=" + std::to_string(p.sectors) +
              ", type=" + type + "\\n";
  }
  MustRun("printf '" + script + "' | sfdisk --no-reread --no-tell-kernel -q " + Quote(path) +
          " >/dev/null");
  for (const Partition& p : parts) {
    if (p.volume_id == 0) continue;
    char id[16];
    std::snprintf(id, sizeof id, "%08X", p.volume_id);
    MustRun("mkfs.fat --invariant -i " + std::string(id) +
            (p.fat == 32 ? " -F 32 -s 1" : " -F 16") + " --offset " + std::to_string(p.start) +
            " -h " + std::to_string(p.start) + " -g 16/63 " + Quote(path) + " " +
            std::to_string(p.sectors / 2) + " >/dev/null");
  }
  return path;
}

// Disk 80h: FAT16, an extended partition with two logical drives, and a second primary FAT16.
// sfdisk puts the first logical drive's record at the start of the extended partition (63
// sectors before the drive) and each further one in the sector before its drive.
std::string MakeFirstDisk(const TempDir& dir) {
  return MakePartitionedDisk(dir, "hda.img", 131072,
                             {{63, 20000, 6, 0xC0000001},
                              {20063, 60000, 5, 0},
                              {80063, 30000, 6, 0xC0000003},
                              {20126, 20000, 4, 0xC0000005},
                              {40189, 20000, 6, 0xC0000006}});
}
// Disk 81h: a partition DOS does not serve, FAT16, an extended partition with one logical drive.
std::string MakeSecondDisk(const TempDir& dir) {
  return MakePartitionedDisk(dir, "hdb.img", 65536,
                             {{63, 10000, 0x83, 0},
                              {10063, 20000, 6, 0xD0000002},
                              {30063, 30000, 5, 0},
                              {30126, 20000, 6, 0xD0000005}});
}

struct LetterCase {
  std::uint8_t major, minor;
  char letter;
  std::uint32_t volume_id;  // 0: no such drive
  std::uint32_t hidden;     // what the IOCTL reports
};

const LetterCase kLetterCases[] = {
    {6, 22, 'C', 0xC0000001, 63},
    {6, 22, 'D', 0xD0000002, 10063},
    {6, 22, 'E', 0xC0000005, 63},
    {6, 22, 'F', 0xC0000006, 1},
    {6, 22, 'G', 0xD0000005, 63},
    {6, 22, 'H', 0xC0000003, 80063},
    {6, 22, 'I', 0, 0},
    {5, 0, 'H', 0xC0000003, 80063},
    // Before 5.00 the second primary partition gets no letter.
    {4, 0, 'G', 0xD0000005, 63},
    {4, 0, 'H', 0, 0},
    {3, 30, 'E', 0xC0000005, 63},
};

TEST(DriveLetters, FollowTheOrderDosAssigns) {
  TempDir dir;
  testsupport::DriveImages d{.hda = MakeFirstDisk(dir), .hdb = MakeSecondDisk(dir)};
  for (const LetterCase& c : kLetterCases) {
    SCOPED_TRACE(std::string("DOS ") + std::to_string(c.major) + "." + std::to_string(c.minor) +
                 " " + c.letter + ":");
    Pc machine(d, Dos(c.major, c.minor));
    std::optional<Bytes> boot = ReadLogical(c.letter);
    std::array<std::uint8_t, pc::kDeviceParamsSize> p;
    pc::DpbResult dpb = pc::DosGetDriveParameterBlock(Number(c.letter));
    if (c.volume_id == 0) {
      EXPECT_FALSE(boot.has_value());
      EXPECT_EQ(dpb.al, 0xFF);
      EXPECT_EQ(GetDeviceParameters(c.letter, p).ax, pc::kDosErrorInvalidDrive);
      continue;
    }
    ASSERT_TRUE(boot.has_value());
    EXPECT_EQ(Get32(boot->data() + kBootVolumeId), c.volume_id);
    ASSERT_EQ(dpb.al, 0x00);
    EXPECT_EQ(dpb.dpb[pc::kDpbDrive], Index(c.letter));
    EXPECT_EQ(dpb.dpb[pc::kDpbUnit], Index(c.letter));
    ASSERT_TRUE(GetDeviceParameters(c.letter, p).ok());
    EXPECT_EQ(p[pc::kDeviceParamsType], pc::kDeviceTypeFixedDisk);
    EXPECT_EQ(Get16(&p[pc::kDeviceParamsAttributes]) & 1, 1);  // non-removable
    EXPECT_EQ(IoctlHidden(p), c.hidden);
  }
}

TEST(DriveLetters, SecondDiskAloneStartsAtC) {
  TempDir dir;
  Pc machine({.hdb = MakeSecondDisk(dir)});
  EXPECT_EQ(VolumeId('C'), 0xD0000002u);
  EXPECT_EQ(VolumeId('D'), 0xD0000005u);
  EXPECT_FALSE(ReadLogical('E').has_value());
}

// DOS takes no partition from a record without the 55h AAh signature.
TEST(DriveLetters, PartitionRecordWithoutSignatureGivesNoDrives) {
  TempDir dir;
  std::string hda = MakeFirstDisk(dir);
  Bytes mbr = ReadSector(hda, 0);
  mbr[511] = 0x00;
  WriteSector(hda, 0, mbr);
  Pc machine({.hda = hda, .hdb = MakeSecondDisk(dir)});
  EXPECT_EQ(VolumeId('C'), 0xD0000002u);
  EXPECT_EQ(VolumeId('D'), 0xD0000005u);
  EXPECT_FALSE(ReadLogical('E').has_value());
}

TEST(DriveLetters, DiskettesAreAAndBEvenWhenEmpty) {
  TempDir dir;
  Pc machine({.hda = MakeFixedDisk(dir, "hd.img", 16)});
  Bytes b(512);
  for (char letter : {'A', 'B'}) {
    SCOPED_TRACE(letter);
    // As after Fail at DOS's critical-error prompt for an empty drive.
    EXPECT_EQ(pc::DosAbsoluteRead(Index(letter), 1, 0, b).ax, 0x8002);
    EXPECT_EQ(pc::DosGetDriveParameterBlock(Number(letter)).al, 0xFF);
    EXPECT_EQ(pc::DosGetAllocationInfo(Number(letter)).al, 0xFF);
    EXPECT_EQ(pc::DosGetDiskFreeSpace(Number(letter)).ax, 0xFFFF);
    std::array<std::uint8_t, pc::kDeviceParamsSize> p;
    pc::DosResult r = GetDeviceParameters(letter, p);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, pc::kDosErrorNotReady);
    EXPECT_EQ(pc::DosFindFirst(std::string(1, letter) + ":\\*.*", 0x3F).ax, pc::kDosErrorNotReady);
  }
  // C: is the fixed disk, and the default drive.
  EXPECT_TRUE(ReadLogical('C').has_value());
  EXPECT_EQ(pc::DosGetDriveParameterBlock(0).dpb[pc::kDpbDrive], Index('C'));
  EXPECT_EQ(pc::DosGetDriveParameterBlock(Number('D')).al, 0xFF);
}

TEST(DriveLetters, InvalidDrivesFailEveryRequest) {
  TempDir dir;
  Pc machine({.fda = MakeDiskette(dir, "a.img", 360)});
  Bytes b(512);
  for (std::uint8_t index : {2, 25, 26, 200}) {
    SCOPED_TRACE(index);
    pc::DosResult r = pc::DosAbsoluteRead(index, 1, 0, b);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, 0x0201);
    EXPECT_EQ(pc::DosAbsoluteWrite(index, 1, 0, b).ax, 0x0201);
    std::uint8_t number = static_cast<std::uint8_t>(index + 1);
    EXPECT_EQ(pc::DosGetDriveParameterBlock(number).al, 0xFF);
    EXPECT_EQ(pc::DosGetAllocationInfo(number).al, 0xFF);
    EXPECT_EQ(pc::DosGetDiskFreeSpace(number).ax, 0xFFFF);
    std::array<std::uint8_t, pc::kDeviceParamsSize> p{};
    p[0] = 1;
    EXPECT_EQ(pc::DosGenericIoctl(number, 8, 0x60, p).ax, pc::kDosErrorInvalidDrive);
  }
  EXPECT_EQ(pc::DosFindFirst("C:\\*.*", 0x3F).ax, pc::kDosErrorPathNotFound);
  // Without a fixed disk the default drive is A:.
  EXPECT_EQ(pc::DosGetAllocationInfo(0).media, 0xFD);
}

// An extended partition whose chain of records loops back on itself ends the walk; each logical
// drive gets one letter.
TEST(DriveLetters, ALoopingChainOfExtendedRecordsEnds) {
  TempDir dir;
  std::string hda = MakeFirstDisk(dir);
  // The second record (in the sector before the second logical drive) links to itself.
  Bytes ebr = ReadSector(hda, 40188);
  const std::size_t link = pc::layout::kPartitionTable + pc::layout::kPartitionEntrySize;
  ebr[link + pc::layout::kPartitionType] = pc::layout::kPartitionTypeExtended;
  pc::Put32(ebr, link + pc::layout::kPartitionStartLba, 40188 - 20063);
  pc::Put32(ebr, link + pc::layout::kPartitionSectorCount, 1);
  WriteSector(hda, 40188, ebr);
  Pc machine({.hda = hda}, Dos(4, 0));
  EXPECT_EQ(VolumeId('D'), 0xC0000005u);
  EXPECT_EQ(VolumeId('E'), 0xC0000006u);
  EXPECT_FALSE(ReadLogical('F').has_value());
}

// A fixed disk's boot record that was overwritten: the letter stays and sector 0 reads, but DOS
// has no parameters for it (there is no FAT media fallback for a fixed disk).
TEST(DriveLetters, FixedDiskWithoutUsableBootRecordKeepsItsLetter) {
  TempDir dir;
  std::string hda = MakeFixedDisk(dir, "hd.img", 16);
  Bytes zeros(512, 0);
  WriteSector(hda, 63, zeros);
  Pc machine({.hda = hda});
  EXPECT_EQ(pc::DosGetDriveParameterBlock(Number('C')).al, 0xFF);
  EXPECT_EQ(pc::DosGetAllocationInfo(Number('C')).al, 0xFF);
  EXPECT_EQ(ReadLogical('C'), zeros);
  Bytes boot = ReadSector(MakeFixedDisk(dir, "clean.img", 16), 63);
  Bytes copy = boot;
  EXPECT_TRUE(pc::DosAbsoluteWrite(Index('C'), 1, 0, copy).ok());
  EXPECT_EQ(pc::DosGetDriveParameterBlock(Number('C')).al, 0x00);  // read again at each request
}

TEST(Substitution, ServesTheLetterFromAnotherDrive) {
  TempDir dir;
  std::string hda = MakeFixedDisk(dir, "hd.img", 16);
  pc::dos::DosConfig c;
  c.substitutions = {{'E', 'C'}, {'F', 'Q'}, {'G', 'E'}};
  Pc machine({.hda = hda}, c);
  for (char letter : {'E', 'G'}) {
    SCOPED_TRACE(letter);
    pc::DpbResult d = pc::DosGetDriveParameterBlock(Number(letter));
    ASSERT_EQ(d.al, 0x00);
    EXPECT_EQ(d.dpb[pc::kDpbDrive], Index('C'));  // C:'s parameter block
    EXPECT_EQ(ReadLogical(letter), ReadSector(hda, 63));
  }
  // A substitution of a drive that does not exist leaves the letter invalid.
  EXPECT_EQ(pc::DosGetDriveParameterBlock(Number('F')).al, 0xFF);
  EXPECT_EQ(pc::DosGetDriveParameterBlock(Number('D')).al, 0xFF);
}

// ---------------------------------------------------------------------------------------------
// Absolute reads and writes.

struct FormCase {
  std::uint8_t major, minor;
  bool packet;
  bool big_volume;   // 40 MB: over 65535 sectors
  std::uint16_t ax;  // 0: success
};

const FormCase kFormCases[] = {
    {3, 30, false, false, 0},      {3, 30, true, false, 0x0103}, {3, 31, true, false, 0},
    {3, 31, true, true, 0},        {3, 31, false, true, 0},      {4, 0, false, false, 0},
    {4, 0, false, true, 0x0207},   {4, 0, true, true, 0},        {6, 22, false, true, 0x0207},
    {10, 0, false, false, 0},      {10, 0, false, true, 0x0207}, {10, 0, true, true, 0},
    {20, 30, false, true, 0x0207},
};

TEST(AbsoluteTransfer, RequestFormsByVersionAndVolumeSize) {
  TempDir dir;
  std::string small = MakeFixedDisk(dir, "small.img", 16);
  std::string big = MakeFixedDisk(dir, "big.img", 40);
  for (const FormCase& c : kFormCases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) +
                 (c.packet ? " packet" : " registers") + (c.big_volume ? " big" : " small"));
    const std::string& img = c.big_volume ? big : small;
    Pc machine({.hda = img}, Dos(c.major, c.minor));
    Bytes b(512, 0xEE);
    pc::DosResult r = c.packet ? pc::DosAbsoluteReadPacket(Index('C'), Packet(0, 1), b)
                               : pc::DosAbsoluteRead(Index('C'), 1, 0, b);
    EXPECT_EQ(r.carry, c.ax != 0);
    EXPECT_EQ(r.ax, c.ax);
    if (c.ax == 0) {
      EXPECT_EQ(b, ReadSector(img, 63));
    }
    Bytes w = ReadSector(img, 63);
    pc::DosResult rw = c.packet ? pc::DosAbsoluteWritePacket(Index('C'), Packet(0, 1), w)
                                : pc::DosAbsoluteWrite(Index('C'), 1, 0, w);
    EXPECT_EQ(rw.ax, c.ax);
  }
}

TEST(AbsoluteTransfer, PacketFormReachesPast65535AndStopsAtTheVolumeEnd) {
  TempDir dir;
  std::string img = MakeFixedDisk(dir, "big.img", 40);
  Pc machine({.hda = img});
  // What a caller does before each packet transfer; it changes nothing.
  EXPECT_EQ(pc::DosGetDiskFreeSpace(Number('C')).cx, 512);
  const std::uint32_t total = Get32(ReadSector(img, 63).data() + 32);
  ASSERT_GT(total, 70000u);

  Bytes two(1024);
  ASSERT_TRUE(pc::DosAbsoluteReadPacket(Index('C'), Packet(70000, 2), two).ok());
  Bytes expected = ReadSector(img, 63 + 70000);
  Bytes next = ReadSector(img, 63 + 70001);
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(two, expected);

  Bytes data(512, 0x5A);
  ASSERT_TRUE(pc::DosAbsoluteWritePacket(Index('C'), Packet(total - 1, 1), data).ok());
  EXPECT_EQ(ReadSector(img, 63 + total - 1), data);
  EXPECT_EQ(pc::DosAbsoluteWritePacket(Index('C'), Packet(total, 1), data).ax, 0x0408);
  EXPECT_EQ(pc::DosAbsoluteReadPacket(Index('C'), Packet(total - 1, 2), two).ax, 0x0408);
  EXPECT_EQ(pc::DosAbsoluteReadPacket(Index('C'), Packet(0xFFFFFFFF, 2), two).ax, 0x0408);
  // A buffer too small for the count is refused, not overrun.
  EXPECT_EQ(pc::DosAbsoluteReadPacket(Index('C'), Packet(0, 3), two).ax, 0x0105);
}

TEST(AbsoluteTransfer, LogicalSectorsArePartitionRelative) {
  TempDir dir;
  std::string hda = MakeFirstDisk(dir);
  Pc machine({.hda = hda});
  Bytes data(512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  // Sector 5 of E:, the second logical drive (at 40189).
  ASSERT_TRUE(pc::DosAbsoluteWrite(Index('E'), 1, 5, data).ok());
  EXPECT_EQ(ReadSector(hda, 40189 + 5), data);
  EXPECT_EQ(ReadLogical('E', 5), data);
}

TEST(AbsoluteTransfer, WriteProtectedImageGivesDosWriteProtectError) {
  TempDir dir;
  std::string img = MakeDiskette(dir, "a.img", 720);
  Pc machine({.fda = img});
  Bytes before = ReadSector(img, 0);
  Bytes data(512, 0x42);
  ASSERT_EQ(chmod(img.c_str(), 0444), 0);
  pc::DosResult r = pc::DosAbsoluteWrite(Index('A'), 1, 0, data);
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.ax, 0x0300);
  EXPECT_EQ(ReadSector(img, 0), before);
  // Reads still work, and once writable again the write goes through.
  EXPECT_EQ(ReadLogical('A'), before);
  ASSERT_EQ(chmod(img.c_str(), 0644), 0);
  EXPECT_TRUE(pc::DosAbsoluteWrite(Index('A'), 1, 0, data).ok());
  EXPECT_EQ(ReadSector(img, 0), data);
}

TEST(AbsoluteTransfer, EveryTransferIsTraced) {
  TempDir dir;
  Pc machine({.fda = MakeDiskette(dir, "a.img", 360)});
  Bytes b(512);
  ASSERT_TRUE(pc::DosAbsoluteRead(Index('A'), 1, 0, b).ok());
  EXPECT_EQ(pc::DosAbsoluteWrite(Index('A'), 1, 720, b).ax, 0x0408);
  const std::vector<std::string>& t = machine.trace();
  EXPECT_NE(std::find(t.begin(), t.end(), "INT 25h read A: sector 0 count 1 (registers): ok"),
            t.end());
  EXPECT_NE(std::find(t.begin(), t.end(),
                      "INT 26h write A: sector 720 count 1 (registers): failed, AX=0408h"),
            t.end());
}

// ---------------------------------------------------------------------------------------------
// Version-dependent requests.

TEST(Versions, VersionIsWhatTheMachineWasGiven) {
  TempDir dir;
  {
    Pc machine({});
    pc::DosVersion v = pc::DosGetVersion();
    EXPECT_EQ(v.major, 6);
    EXPECT_EQ(v.minor, 22);
  }
  Pc machine({}, Dos(3, 31));
  EXPECT_EQ(pc::DosGetVersion().major, 3);
  EXPECT_EQ(pc::DosGetVersion().minor, 31);
}

TEST(Versions, DriveParameterBlockLayoutBeforeDos4) {
  TempDir dir;
  std::string img = MakeDiskette(dir, "a.img", 1440);
  Pc machine({.fda = img}, Dos(3, 30));
  pc::DpbResult d = pc::DosGetDriveParameterBlock(Number('A'));
  ASSERT_EQ(d.al, 0x00);
  EXPECT_EQ(d.dpb[pc::kDpbSectorsPerFat], 9);  // a byte
  EXPECT_EQ(Get16(&d.dpb[0x10]), 19);          // root directory sector
  EXPECT_EQ(d.dpb[0x16], 0xF0);                // media byte
  EXPECT_EQ(Get16(&d.dpb[pc::kDpbHighestCluster]), 2848);
}

TEST(Versions, GenericIoctlCameWithDos320) {
  TempDir dir;
  std::string img = MakeDiskette(dir, "a.img", 1440);
  std::array<std::uint8_t, pc::kDeviceParamsSize> p;
  {
    Pc machine({.fda = img}, Dos(3, 10));
    pc::DosResult r = GetDeviceParameters('A', p);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, pc::kDosErrorInvalidFunction);
  }
  Pc machine({.fda = img}, Dos(3, 20));
  EXPECT_TRUE(GetDeviceParameters('A', p).ok());
  EXPECT_EQ(p[pc::kDeviceParamsType], 7);
  // Only get device parameters of the disk category is served.
  EXPECT_EQ(pc::DosGenericIoctl(Number('A'), 0x08, 0x40, p).ax, pc::kDosErrorInvalidFunction);
  EXPECT_EQ(pc::DosGenericIoctl(Number('A'), 0x03, 0x60, p).ax, pc::kDosErrorInvalidFunction);
}

TEST(Ioctl, FixedDiskParameters) {
  TempDir dir;
  std::string img = MakeFixedDisk(dir, "hd.img", 40);
  Pc machine({.hda = img});
  std::array<std::uint8_t, pc::kDeviceParamsSize> p;
  ASSERT_TRUE(GetDeviceParameters('C', p).ok());
  EXPECT_EQ(p[pc::kDeviceParamsType], pc::kDeviceTypeFixedDisk);
  EXPECT_EQ(Get16(&p[pc::kDeviceParamsAttributes]), 1);
  Bytes boot = ReadSector(img, 63);
  Bytes bpb(p.begin() + pc::kDeviceParamsBpb, p.begin() + pc::kDeviceParamsBpb + pc::kBpbSize);
  EXPECT_EQ(bpb, Bytes(boot.begin() + kBootBpb, boot.begin() + kBootBpb + pc::kBpbSize));
  EXPECT_EQ(IoctlHidden(p), 63u);
  // The cylinders the volume fills, in the disk's geometry (from the table's end C/H/S).
  pc::HostError error;
  auto disk = pc::host::DiskImage::Open(img, pc::host::MediaKind::FixedDisk, std::nullopt, error);
  ASSERT_NE(disk, nullptr) << error.text;
  const std::uint32_t per_cylinder = disk->geometry().heads * disk->geometry().sectors;
  const std::uint32_t total = Get32(boot.data() + 32);
  EXPECT_EQ(Get16(&p[pc::kDeviceParamsCylinders]), (total + per_cylinder - 1) / per_cylinder);
}

TEST(Ioctl, WithoutTheCurrentMediumBitTheDriveDefaultIsReported) {
  TempDir dir;
  std::string img = MakeDiskette(dir, "a.img", 1440);
  Bytes junk(512, 0xCD);
  WriteSector(img, 0, junk);
  Pc machine({.fda = img});
  std::array<std::uint8_t, pc::kDeviceParamsSize> p;
  ASSERT_TRUE(GetDeviceParameters('A', p, /*special=*/0).ok());
  EXPECT_EQ(Get16(&p[pc::kDeviceParamsBpb + 8]), 2880);
  EXPECT_EQ(p[pc::kDeviceParamsBpb + 10], 0xF0);
}

// ---------------------------------------------------------------------------------------------
// Free space.

TEST(FreeSpace, CountsTheClustersTheFatLeavesFree) {
  TempDir dir;
  std::string files = dir.File("data.bin");
  MakeSparseFile(files, 10 * 1024);  // 10 clusters of 1 KiB on a 360K diskette
  for (unsigned kb : {360u, 1440u}) {
    SCOPED_TRACE(kb);
    std::string img = MakeDiskette(dir, "a" + std::to_string(kb) + ".img", kb);
    MustRun("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(img) + " " + Quote(files) + " ::DATA.BIN");
    Pc machine({.fda = img});
    pc::DiskFreeSpace f = pc::DosGetDiskFreeSpace(Number('A'));
    const unsigned cluster_bytes = f.ax * f.cx;
    EXPECT_EQ(f.bx, f.dx - 10 * 1024 / cluster_bytes);
  }
  std::string hd = MakeFixedDisk(dir, "hd.img", 16);
  MustRun("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(hd) + "@@32256 " + Quote(files) + " ::DATA.BIN");
  Pc machine({.hda = hd});
  pc::DiskFreeSpace f = pc::DosGetDiskFreeSpace(0);
  EXPECT_EQ(f.bx, f.dx - (10 * 1024 + f.ax * f.cx - 1) / (f.ax * f.cx));
}

// DOS reads a large FAT a piece at a time: every used cluster counts, on either side of each
// piece's end and at the last cluster, and the FAT's slack past the last cluster does not.
TEST(FreeSpace, Fat16CountsEveryUsedClusterOfTheWholeFat) {
  TempDir dir;
  const std::string img = MakeFixedDisk(dir, "hd.img", 40);
  const std::uint64_t start = testsupport::kFixedDiskPartitionStart;
  const Bytes boot = ReadSector(img, start);
  const std::uint32_t reserved = Get16(&boot[0x0E]), per_fat = Get16(&boot[0x16]);
  const std::uint32_t total = Get16(&boot[0x13]) != 0 ? Get16(&boot[0x13]) : Get32(&boot[0x20]);
  const std::uint32_t data = reserved + boot[0x10] * per_fat + Get16(&boot[0x11]) * 32 / 512;
  const std::uint32_t clusters = (total - data) / boot[0x0D];
  ASSERT_GT(clusters, 8200u);
  ASSERT_LT(std::uint64_t{clusters + 2} * 2, std::uint64_t{per_fat} * 512);  // room for slack
  {
    Pc machine({.hda = img});
    EXPECT_EQ(pc::DosGetDiskFreeSpace(Number('C')).bx, clusters);
  }
  auto mark = [&](std::uint32_t cluster) {
    Bytes sector = ReadSector(img, start + reserved + cluster * 2 / 512);
    sector[cluster * 2 % 512] = 0xFF;
    sector[cluster * 2 % 512 + 1] = 0xFF;
    WriteSector(img, start + reserved + cluster * 2 / 512, sector);
  };
  const std::uint32_t used[] = {2, 4095, 4096, 4097, 8191, 8192, clusters + 1};
  for (std::uint32_t c : used) mark(c);
  mark(clusters + 2);  // past the last cluster
  Pc machine({.hda = img});
  EXPECT_EQ(pc::DosGetDiskFreeSpace(Number('C')).bx, clusters - std::size(used));
}

// ---------------------------------------------------------------------------------------------
// Find first in the root directory.

class FindFirst : public testing::Test {
 protected:
  // A system diskette: label, IO.SYS and MSDOS.SYS (read-only, hidden, system), a file with a
  // long name, a directory, COMMAND.COM and a file without extension.
  void SetUp() override {
    img_ = dir_.File("sys.img");
    MustRun("mkfs.fat -C --invariant -i 12345678 -n MYDISK " + Quote(img_) + " 1440 >/dev/null");
    std::string f = dir_.File("f");
    MustRun("echo hello > " + Quote(f));
    for (const char* name : {"IO.SYS", "MSDOS.SYS"}) Copy(f, name);
    Mtools("mattrib -i " + Quote(img_) + " +r +h +s ::IO.SYS ::MSDOS.SYS");
    Copy(f, "Long File Name.txt");
    Mtools("mmd -i " + Quote(img_) + " ::DOS");
    Copy(f, "COMMAND.COM");
    Copy(f, "README");
  }
  void Copy(const std::string& from, const std::string& name) {
    Mtools("mcopy -i " + Quote(img_) + " " + Quote(from) + " " + Quote("::" + name));
  }
  void Mtools(const std::string& command) { MustRun("MTOOLS_SKIP_CHECK=1 " + command); }

  std::string Found() const {
    return std::string(reinterpret_cast<const char*>(&dta_[pc::kDtaName]));
  }

  TempDir dir_;
  std::string img_;
  std::array<std::uint8_t, pc::kDtaSize> dta_{};
};

TEST_F(FindFirst, AttributeMaskAndPattern) {
  struct Case {
    const char* path;
    std::uint16_t mask;
    const char* found;  // nullptr: AX = 12h, no more files
  };
  const Case cases[] = {
      {"A:\\*.*", 0x3F, "MYDISK"},        // the label is the first entry
      {"A:\\*.*", 0x08, "MYDISK"},        // only labels
      {"A:\\*.*", 0x06, "IO.SYS"},        // hidden and system
      {"A:\\*.*", 0x02, "LONGFI~1.TXT"},  // IO.SYS is also system; the long name is skipped
      {"A:\\*.*", 0x00, "LONGFI~1.TXT"},
      {"A:\\*.*", 0x10, "LONGFI~1.TXT"},  // normal files always match
      {"A:\\D*.*", 0x10, "DOS"},
      {"A:\\D*.*", 0x00, nullptr},  // a directory only with 10h
      {"A:\\*.COM", 0x00, "COMMAND.COM"},
      {"a:\\command.com", 0x00, "COMMAND.COM"},
      {"A:\\MSDOS.???", 0x07, "MSDOS.SYS"},
      {"A:\\MSDOS.???", 0x01, nullptr},  // read-only does not admit system files
      {"A:\\*", 0x00, "README"},         // "*" is a name without extension
      {"A:\\README.*", 0x00, "README"},
      {"A:README", 0x3F, "README"},
      {"A:\\NOSUCH.*", 0x3F, nullptr},
      {"A:\\IO.SYS", 0x08, nullptr},  // a label search finds labels only
      {"A:\\*.*", 0x0108, "MYDISK"},  // DOS looks at CL only
  };
  Pc machine({.fda = img_});
  pc::DosSetDta(dta_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " mask " + std::to_string(c.mask));
    dta_.fill(0xCC);
    pc::DosResult r = pc::DosFindFirst(c.path, c.mask);
    if (c.found == nullptr) {
      EXPECT_TRUE(r.carry);
      EXPECT_EQ(r.ax, pc::kDosErrorNoMoreFiles);
      continue;
    }
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(Found(), c.found);
  }
}

TEST_F(FindFirst, DtaHoldsTheEntry) {
  Pc machine({.fda = img_});
  pc::DosSetDta(dta_);
  dta_.fill(0xCC);
  ASSERT_TRUE(pc::DosFindFirst("A:\\IO.SYS", 0x3F).ok());
  Bytes root = ReadSector(img_, 19);
  const std::uint8_t* entry = root.data() + 32;  // after the label
  EXPECT_EQ(dta_[pc::kDtaAttribute], entry[11]);
  EXPECT_EQ(dta_[pc::kDtaAttribute] & 0x07, 0x07);
  EXPECT_EQ(Get16(&dta_[pc::kDtaTime]), Get16(entry + 22));
  EXPECT_EQ(Get16(&dta_[pc::kDtaDate]), Get16(entry + 24));
  EXPECT_EQ(Get32(&dta_[pc::kDtaFileSize]), 6u);
  // "IO.SYS", a zero byte, and zeros to the end of the field.
  const std::uint8_t name[13] = {'I', 'O', '.', 'S', 'Y', 'S', 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(dta_.begin() + pc::kDtaName, dta_.end()), Bytes(name, name + 13));
}

TEST_F(FindFirst, DeletedEntriesAreSkippedAndTheEndMarkerStops) {
  Bytes root = ReadSector(img_, 19);
  root[0] = 0xE5;  // the label, deleted
  // A stray entry in slot 12, past the end marker in slot 9.
  std::copy(root.begin() + 32 * 5, root.begin() + 32 * 6, root.begin() + 32 * 12);
  std::copy_n("STRAY   TXT", 11, root.begin() + 32 * 12);
  WriteSector(img_, 19, root);
  Pc machine({.fda = img_});
  pc::DosSetDta(dta_);
  ASSERT_TRUE(pc::DosFindFirst("A:\\*.*", 0x3F).ok());
  EXPECT_EQ(Found(), "IO.SYS");
  EXPECT_EQ(pc::DosFindFirst("A:\\*.*", 0x08).ax, pc::kDosErrorNoMoreFiles);
  EXPECT_EQ(pc::DosFindFirst("A:\\STRAY.TXT", 0x3F).ax, pc::kDosErrorNoMoreFiles);
}

TEST_F(FindFirst, OnlyTheRootDirectoryIsSearched) {
  Pc machine({.fda = img_});
  pc::DosSetDta(dta_);
  EXPECT_EQ(pc::DosFindFirst("A:\\DOS\\*.*", 0x3F).ax, pc::kDosErrorPathNotFound);
  EXPECT_EQ(pc::DosFindFirst("A:\\", 0x3F).ax, pc::kDosErrorPathNotFound);
  EXPECT_EQ(pc::DosFindFirst("Q:\\*.*", 0x3F).ax, pc::kDosErrorPathNotFound);
}

// The system disk that the boot record rebuild looks at: IO.SYS first, on a fixed disk.
TEST(FindFirstOnFixedDisk, SystemFilesComeFirst) {
  TempDir dir;
  std::string hd = MakeFixedDisk(dir, "hd.img", 16);
  std::string f = dir.File("f");
  MustRun("echo x > " + Quote(f));
  for (const char* name : {"IO.SYS", "MSDOS.SYS", "COMMAND.COM"}) {
    MustRun("MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(hd) + "@@32256 " + Quote(f) + " ::" + name);
  }
  MustRun("MTOOLS_SKIP_CHECK=1 mattrib -i " + Quote(hd) + "@@32256 +r +h +s ::IO.SYS ::MSDOS.SYS");
  Pc machine({.hda = hd});
  std::array<std::uint8_t, pc::kDtaSize> dta{};
  pc::DosSetDta(dta);
  ASSERT_TRUE(pc::DosFindFirst("C:\\*.*", 0x3F).ok());
  EXPECT_STREQ(reinterpret_cast<const char*>(&dta[pc::kDtaName]), "IO.SYS");
  ASSERT_TRUE(pc::DosFindFirst("C:\\*.*", 0x00).ok());
  EXPECT_STREQ(reinterpret_cast<const char*>(&dta[pc::kDtaName]), "COMMAND.COM");
}

// ---------------------------------------------------------------------------------------------
// Through the host's options, as a program sees them.

pc::DosVersion seen_version;
std::uint8_t seen_dpb_drive = 0xEE;

void ProbeDos() {
  seen_version = pc::DosGetVersion();
  pc::DpbResult d = pc::DosGetDriveParameterBlock(Number('E'));
  seen_dpb_drive = d.al == 0 ? d.dpb[pc::kDpbDrive] : 0xFF;
}

TEST(HostOptions, DosVersionAndSubstitutionReachTheProgram) {
  TempDir dir;
  std::string a = MakeDiskette(dir, "a.img", 720);
  pc::ProgramInfo probe{"PROBE", "probes DOS", true, &ProbeDos};
  pc::RunResult r = pc::RunScripted(probe, {"--fda", a, "--dos", "3.31", "--subst", "E:=A:"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(seen_version.major, 3);
  EXPECT_EQ(seen_version.minor, 31);
  EXPECT_EQ(seen_dpb_drive, 0);
}

// FAT32 partitions, primary and logical, get their letters from DOS 7.10 on in the order of
// FAT12/16 ones; a disk with nothing but Linux and NTFS partitions gets none.
TEST(Fat32, LettersFromDos710) {
  TempDir dir;
  testsupport::DriveImages d{
      .hda = MakePartitionedDisk(dir, "hda.img", 300000,
                                 {{63, 80000, 0xC, 0xE0000001, 32},
                                  {80063, 140000, 5, 0},
                                  {220063, 79000, 0xB, 0xE0000003, 32},
                                  {80126, 80000, 0xB, 0xE0000005, 32}}),
      .hdb = MakePartitionedDisk(dir, "hdb.img", 40000,
                                 {{63, 10000, 0x83, 0}, {10063, 10000, 0x7, 0}})};
  struct Case {
    std::uint8_t major, minor;
    std::vector<std::string> letters;
  };
  const Case cases[] = {
      {6, 22, {}},
      {7, 0, {}},
      {7,
       10,
       {"DOS drive C: on 80h, sectors 63-80062", "DOS drive D: on 80h, sectors 80126-160125",
        "DOS drive E: on 80h, sectors 220063-299062"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
    Pc machine(d, Dos(c.major, c.minor));
    std::vector<std::string> fixed;
    for (const std::string& line : machine.trace()) {
      if (line.starts_with("DOS drive ") && line.find(" on 8") != std::string::npos) {
        fixed.push_back(line);
      }
    }
    EXPECT_EQ(fixed, c.letters);
    EXPECT_EQ(pc::DosGetAllocationInfo(Number('C')).al == 0xFF, c.letters.empty());
    EXPECT_EQ(pc::DosGetAllocationInfo(Number('F')).al, 0xFF);
  }
}

// What DOS 7.10 answers on a FAT32 volume: the calls whose classic form cannot describe it fail,
// the counts are given in units that fit their 16 bits.
TEST(Fat32, ClassicServicesOnDos710) {
  TempDir dir;
  const std::string hda = MakeFixedDisk(dir, "hda.img", 48, /*fat32=*/true);
  const Bytes boot = ReadSector(hda, testsupport::kFixedDiskPartitionStart);
  const std::uint32_t total = Get32(&boot[0x20]);
  const std::uint32_t first_data = Get16(&boot[0x0E]) + boot[0x10] * Get32(&boot[0x24]);
  const std::uint32_t clusters = total - first_data;  // one sector a cluster
  ASSERT_GT(clusters, 0xFFFFu);                       // so DOS doubles the cluster size
  Pc machine({.hda = hda}, Dos(7, 10));

  pc::AllocationInfo a = pc::DosGetAllocationInfo(Number('C'));
  EXPECT_EQ(a.media, 0xF8);
  EXPECT_EQ(a.al, 2);
  EXPECT_EQ(a.cx, 512);
  EXPECT_EQ(a.dx, clusters / 2);

  pc::DiskFreeSpace f = pc::DosGetDiskFreeSpace(Number('C'));
  EXPECT_EQ(f.ax, 2);
  EXPECT_EQ(f.cx, 512);
  EXPECT_EQ(f.dx, clusters / 2);
  EXPECT_EQ(f.bx, (clusters - 1) / 2);  // all free but the root directory's cluster

  EXPECT_EQ(pc::DosGetDriveParameterBlock(Number('C')).al, 0xFF);
  std::array<std::uint8_t, pc::kDeviceParamsSize> p{};
  p[pc::kDeviceParamsSpecial] = 1;
  EXPECT_EQ(pc::DosGenericIoctl(Number('C'), 8, 0x60, p).ax, pc::kDosErrorInvalidFunction);
  Bytes b(pc::kSectorSize);
  EXPECT_EQ(pc::DosAbsoluteRead(Index('C'), 1, 0, b).ax, 0x0207);
  EXPECT_EQ(pc::DosAbsoluteReadPacket(Index('C'), Packet(0, 1), b).ax, 0x0207);
  EXPECT_EQ(pc::DosAbsoluteWritePacket(Index('C'), Packet(0, 1), b).ax, 0x0207);
  EXPECT_EQ(ReadSector(hda, testsupport::kFixedDiskPartitionStart), boot);
}

}  // namespace
