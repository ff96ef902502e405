// Disk images and the BIOS disk service over them: geometry, containers, register decoding,
// statuses, write protection and writes reaching the file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/layout/boot_sector.h"
#include "platform/layout/diskette_formats.h"
#include "platform/layout/partition_table.h"
#include "tests/platform_disk/disk_fixture.h"

namespace {

using disktest::MachineTest;
using disktest::MarkedSector;
using disktest::OpenOrFail;
using pc::DiskAddress;
using pc::DiskResult;
using pc::host::DiskImage;
using pc::host::Geometry;
using pc::host::MediaKind;
using testsupport::MustRun;
using testsupport::Quote;

// The text of the refusal; a file that cannot be served ends the run with the open failure code.
std::string OpenError(const std::string& path, MediaKind kind,
                      const std::optional<Geometry>& chs = std::nullopt) {
  // Expectations rather than assertions are used, so the text is returned even when a check fails
  // and the caller's own checks still run.
  pc::HostError error;
  auto image = DiskImage::Open(path, kind, chs, error);
  EXPECT_EQ(image, nullptr) << path << " opened";
  // A given geometry changes the expected code: such a refusal is blamed on the usage, and one
  // without it on the file.
  EXPECT_EQ(error.exit_code, chs ? pc::kExitBadUsage : pc::kExitCannotOpen) << error.text;
  return error.text;
}

void ExpectGeometry(const pc::DiskMedium& image, Geometry want) {
  EXPECT_EQ(image.geometry().cylinders, want.cylinders) << image.path();
  EXPECT_EQ(image.geometry().heads, want.heads) << image.path();
  EXPECT_EQ(image.geometry().sectors, want.sectors) << image.path();
}

// Writes the marked sector of each block into the image.
void Mark(const std::string& path, std::initializer_list<std::uint64_t> blocks) {
  // The mark depends on the block number, so a read from a wrong place shows: block 999 starts
  // with byte 56, block 1000 with byte 187.
  for (std::uint64_t lba : blocks) testsupport::WriteSector(path, lba, MarkedSector(lba));
}

// ---------------------------------------------------------------------------------------------
// Diskette geometry

// Every format of the diskette table, its geometry as the table gives it (which tests/layout holds
// to mformat's).
struct DisketteCase {
  // In units of 1024 bytes, so two sectors each.
  unsigned kb;
  Geometry geometry;
};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// DisketteCase. Failures then show "1440K" instead of raw bytes.
void PrintTo(const DisketteCase& c, std::ostream* os) {
  *os << c.kb << "K";
}

// Built from the table itself, so a format added there becomes a test case without a change here.
std::vector<DisketteCase> EveryDisketteFormat() {
  std::vector<DisketteCase> cases;
  for (const pc::layout::DisketteFormat& f : pc::layout::kDisketteFormats) {
    cases.push_back({f.kilobytes, {f.cylinders, f.heads, f.sectors_per_track}});
  }
  return cases;
}

class DisketteSizes : public ::testing::TestWithParam<DisketteCase> {};

TEST_P(DisketteSizes, GeometryFromSizeAndLastSectorReadable) {
  const DisketteCase& c = GetParam();
  testsupport::TempDir dir;
  std::string path = testsupport::MakeDiskette(dir, "d.img", c.kb);
  std::uint64_t last = std::uint64_t{c.kb} * 2 - 1;
  Mark(path, {last});
  auto image = OpenOrFail(path, MediaKind::Diskette);
  ASSERT_NE(image, nullptr);
  ExpectGeometry(*image, c.geometry);
  EXPECT_EQ(image->sector_count(), last + 1);
  EXPECT_EQ(image->kind(), MediaKind::Diskette);

  testsupport::TestPc machine;
  machine->drives[pc::kSlotB] = std::move(image);
  pc::SectorBuffer buffer{};
  DiskResult r =
      pc::BiosDiskRead(DiskAddress(pc::kDriveB, static_cast<std::uint8_t>(c.geometry.heads - 1),
                                   static_cast<std::uint16_t>(c.geometry.cylinders - 1),
                                   static_cast<std::uint8_t>(c.geometry.sectors), 1),
                       buffer);
  ASSERT_TRUE(r.ok()) << std::hex << int{r.status};
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), MarkedSector(last));
  // The boot sector the formatter wrote.
  r = pc::BiosDiskRead(DiskAddress(pc::kDriveB, 0, 0, 1, 1), buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(pc::layout::HasBootSignature(buffer));
}

// The kilobytes serve as the test's name, which must be unique in the suite, so two formats of
// equal size would clash.
INSTANTIATE_TEST_SUITE_P(EveryStandardSize, DisketteSizes,
                         ::testing::ValuesIn(EveryDisketteFormat()),
                         [](const auto& info) { return std::to_string(info.param.kb) + "K"; });

class DisketteDumps : public MachineTest {};

TEST_F(DisketteDumps, TruncatedDumpTakesItsBpbAndAnswers04hPastItsEnd) {
  std::string path = testsupport::MakeDiskette(dir_, "short.img", 1440);
  Mark(path, {999});
  std::filesystem::resize_file(path, 1000 * 512 + 100);  // and a torn last sector
  Insert(pc::kSlotA, path, MediaKind::Diskette);
  ExpectGeometry(*machine_.drives[pc::kSlotA], {80, 2, 18});
  EXPECT_EQ(machine_.drives[pc::kSlotA]->sector_count(), 1000u);

  // LBA 999 is cylinder 27, head 1, sector 10; LBA 1000 is the next one.
  pc::SectorBuffer buffer{};
  DiskResult r = pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 27, 10, 1), buffer);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), MarkedSector(999));
  std::vector<std::uint8_t> two(2 * pc::kSectorSize);
  EXPECT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 27, 9, 2), two).ok());
  for (std::uint8_t sector : {10, 11}) {
    r = pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 27, sector, 2), two);
    EXPECT_TRUE(r.carry) << int{sector};
    EXPECT_EQ(r.status, 0x04) << int{sector};
  }
  // A write past the end must not grow the file.
  r = pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 1, 27, 11, 1), buffer);
  EXPECT_EQ(r.status, 0x04);
  EXPECT_EQ(std::filesystem::file_size(path), 1000u * 512 + 100);
}

TEST_F(DisketteDumps, PaddedDumpTakesItsBpb) {
  std::string path = testsupport::MakeDiskette(dir_, "long.img", 720);
  std::filesystem::resize_file(path, 737280 + 4096);
  Insert(pc::kSlotA, path, MediaKind::Diskette);
  ExpectGeometry(*machine_.drives[pc::kSlotA], {80, 2, 9});
  // The geometry stops CHS access at its end, whatever the padding holds.
  pc::SectorBuffer buffer{};
  EXPECT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 79, 9, 1), buffer).ok());
  EXPECT_EQ(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 0, 80, 1, 1), buffer).status, 0x04);
}

// A dump of an odd size whose boot sector has a BPB that cannot be trusted.
struct BadBpbCase {
  const char* name;
  // Counted from the start of the boot sector; the bytes below replace what the formatter wrote
  // there, low byte first for a 16-bit field.
  std::size_t offset;
  std::vector<std::uint8_t> bytes;
};

void PrintTo(const BadBpbCase& c, std::ostream* os) {
  *os << c.name;
}

class UntrustedBpb : public ::testing::TestWithParam<BadBpbCase> {};

// Spoils one part of a good boot sector, then cuts the file to 1000 sectors. With neither a
// standard size nor a usable BPB, no source for the geometry is left, and the message has to give
// the size in bytes.
TEST_P(UntrustedBpb, OddSizeIsRefusedNamingTheSize) {
  testsupport::TempDir dir;
  std::string path = testsupport::MakeDiskette(dir, "odd.img", 1440);
  std::vector<std::uint8_t> boot = testsupport::ReadSector(path, 0);
  for (std::size_t i = 0; i < GetParam().bytes.size(); ++i) {
    boot[GetParam().offset + i] = GetParam().bytes[i];
  }
  testsupport::WriteSector(path, 0, boot);
  // Cut after the patch; 1000 * 512 is the 512000 the message must name.
  std::filesystem::resize_file(path, 1000 * 512);
  std::string error = OpenError(path, MediaKind::Diskette);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("512000 bytes"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// The offsets are those of the FAT BPB: 11 bytes per sector, 19 total sectors, 24 sectors per
// track, 26 heads. {0x00, 0x04} reads as 0x0400 = 1024, and {0, 1} as 256 heads, one more than
// allowed. The last case writes both track fields at once, setting one sector per track and one
// head.
INSTANTIATE_TEST_SUITE_P(
    Fields, UntrustedBpb,
    ::testing::Values(BadBpbCase{"NoBpbAtAll", 11, std::vector<std::uint8_t>(51, 0)},
                      BadBpbCase{"BytesPerSector1024", 11, {0x00, 0x04}},
                      BadBpbCase{"ZeroSectorsPerTrack", 24, {0, 0}},
                      BadBpbCase{"SixtyFourSectorsPerTrack", 24, {64, 0}},
                      BadBpbCase{"ZeroHeads", 26, {0, 0}},
                      BadBpbCase{"TwoHundredFiftySixHeads", 26, {0, 1}},
                      BadBpbCase{"ZeroTotal", 19, {0, 0}},
                      // 2880 sectors at 1 head and 1 sector per track: 2880 cylinders.
                      BadBpbCase{"TooManyCylinders", 24, {1, 0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Fixed disk geometry

// A partition entry with the given end head and end sector, sector count non-zero.
void PutPartition(std::vector<std::uint8_t>& mbr, int index, std::uint8_t end_head,
                  std::uint8_t end_sector_field) {
  namespace layout = pc::layout;
  // Start of the entry in the sector. The entry's fields are added to it, while the boot signature
  // below is placed from the start of the sector.
  std::size_t e =
      layout::kPartitionTable + layout::kPartitionEntrySize * static_cast<std::size_t>(index);
  mbr[e + layout::kPartitionType] = layout::kPartitionTypeFat16Large;
  mbr[e + layout::kPartitionEndHead] = end_head;
  // The low six bits are the sector and the top two belong to the end cylinder, so 0xFF means
  // sector 63 and 0xC0 means sector 0.
  mbr[e + layout::kPartitionEndSector] = end_sector_field;
  mbr[e + layout::kPartitionEndCylinder] = 0xFF;
  pc::Put32(mbr, e + layout::kPartitionSectorCount, 4096);
  pc::Put16(mbr, layout::kBootSignature, layout::kBootSignatureWord);
}

// sfdisk writes its end C/H/S for 255 heads and 63 sectors; what the table then tells depends on
// where the partition ends, exactly as it does for QEMU.
TEST(FixedDiskGeometry, FromSfdiskTables) {
  testsupport::TempDir dir;
  struct Case {
    std::uint64_t size;  // sectors of the partition from sector 63
    Geometry want;       // of a 256 MiB disk
  };
  // 2048 sectors to a MiB, so 524288 sectors.
  constexpr std::uint64_t kDisk = 256 * 2048;
  // Both partitions start at sector 63. The first ends just before sector 30 * 16065, which is
  // head 254, sector 63, giving 255 heads and 524288 / 16065 = 32 cylinders. The second ends 100
  // tracks earlier, on head 154, giving 155 heads and 524288 / 9765 = 53 cylinders.
  const Case cases[] = {
      {30 * 16065 - 63, {kDisk / (255 * 63), 255, 63}},             // ends on a cylinder boundary
      {30 * 16065 - 63 - 63 * 100, {kDisk / (155 * 63), 155, 63}},  // ends on head 154
  };
  for (const Case& c : cases) {
    std::string path = dir.File("hd" + std::to_string(c.size) + ".img");
    testsupport::MakeSparseFile(path, kDisk * 512);
    MustRun("printf 'label: dos\\nstart=63, size=" + std::to_string(c.size) +
            ", type=6, bootable\\n' | sfdisk --no-reread --no-tell-kernel -q " + Quote(path) +
            " >/dev/null");
    auto image = OpenOrFail(path, MediaKind::FixedDisk);
    ASSERT_NE(image, nullptr);
    ExpectGeometry(*image, c.want);
    // The count stays that of the file though the cylinders are rounded down: 32 * 16065 = 514080
    // leaves 10208 sectors outside the first geometry.
    EXPECT_EQ(image->sector_count(), kDisk);
  }
}

struct TableCase {
  const char* name;
  // One pair for each partition entry, in table order; the sector field is the raw byte, with the
  // cylinder bits in it.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> entries;  // end head, end sector field
  bool signature = true;
  // The expected cylinders are the disk's sectors divided by heads times sectors per track,
  // rounded down.
  Geometry want;  // cylinders of a 64 MiB disk
};

void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

class PartitionTables : public ::testing::TestWithParam<TableCase> {};

// Builds the partition sector by hand, so that it can hold end values sfdisk would not write, and
// checks the geometry drawn from it.
TEST_P(PartitionTables, HeadsAndSectorsAsQemuGuessesThem) {
  const TableCase& c = GetParam();
  testsupport::TempDir dir;
  std::string path = dir.File("hd.img");
  testsupport::MakeSparseFile(path, 64ull << 20);
  std::vector<std::uint8_t> mbr(512);
  for (std::size_t i = 0; i < c.entries.size(); ++i) {
    PutPartition(mbr, static_cast<int>(i), c.entries[i].first, c.entries[i].second);
  }
  // Cleared after the loop, because PutPartition sets the signature each time it runs.
  if (!c.signature) mbr[510] = mbr[511] = 0;
  testsupport::WriteSector(path, 0, mbr);
  auto image = OpenOrFail(path, MediaKind::FixedDisk);
  ASSERT_NE(image, nullptr);
  ExpectGeometry(*image, c.want);
}

constexpr std::uint32_t k64MiB = 64 * 2048;
// An entry's heads are its end head plus one, and the largest wins: 31 and 63 give 64 heads, so
// 131072 / (64 * 32) = 64 cylinders. Entries that disagree on the sector, end on sector 0, end on
// head 0 or would need 256 heads are not used, and neither is a table without its signature. Those
// fall back to 16 heads and 63 sectors: 131072 / 1008 = 130 cylinders.
INSTANTIATE_TEST_SUITE_P(
    Tables, PartitionTables,
    ::testing::Values(
        TableCase{"LbaStyle", {{254, 0xFF}}, true, {k64MiB / (255 * 63), 255, 63}},
        TableCase{"LargestHeadOfTwo", {{31, 32}, {63, 32}}, true, {k64MiB / (64 * 32), 64, 32}},
        TableCase{"SectorsDisagree", {{15, 63}, {15, 32}}, true, {k64MiB / (16 * 63), 16, 63}},
        TableCase{"EndSectorZero", {{15, 0xC0}}, true, {k64MiB / (16 * 63), 16, 63}},
        TableCase{"AllEndOnHeadZero", {{0, 17}}, true, {k64MiB / (16 * 63), 16, 63}},
        TableCase{"HeadTwoHundredFiftyFive", {{255, 63}}, true, {k64MiB / (16 * 63), 16, 63}},
        TableCase{"NoSignature", {{254, 0xFF}}, false, {k64MiB / (16 * 63), 16, 63}},
        TableCase{"EmptyTable", {}, true, {k64MiB / (16 * 63), 16, 63}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixedDiskGeometry, LargeSparseDiskIsCappedForChsAndWholeByBlock) {
  testsupport::TempDir dir;
  std::string path = dir.File("big.img");
  constexpr std::uint64_t kSectors = 4ull << 20;  // 2 GiB
  testsupport::MakeSparseFile(path, kSectors * 512);
  Mark(path, {kSectors - 1});
  auto image = OpenOrFail(path, MediaKind::FixedDisk);
  ASSERT_NE(image, nullptr);
  // 4194304 / 1008 would be 4161 cylinders; 1024 is the most the ten cylinder bits of the BIOS
  // registers can address.
  ExpectGeometry(*image, {1024, 16, 63});
  EXPECT_EQ(image->sector_count(), kSectors);
  std::vector<std::uint8_t> sector(512);
  // Read by block number, this sector lies far beyond the 1024 * 1008 = 1032192 sectors that the
  // geometry reaches.
  ASSERT_EQ(image->Read(kSectors - 1, 1, sector), pc::DiskStatus::Success);
  EXPECT_EQ(sector, MarkedSector(kSectors - 1));
  EXPECT_EQ(image->Read(kSectors, 1, sector), pc::DiskStatus::SectorNotFound);
  std::vector<std::uint8_t> two(1024);
  // The first block of the run exists and the second does not, so the whole read is refused.
  EXPECT_EQ(image->Read(kSectors - 1, 2, two), pc::DiskStatus::SectorNotFound);
  // Still sparse: nothing read the whole image into place.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so this compares
  // allocated bytes with 1 MiB.
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

TEST(FixedDiskGeometry, DiskSmallerThanACylinderStillServesItsSectors) {
  testsupport::TempDir dir;
  std::string path = dir.File("tiny.img");
  testsupport::MakeSparseFile(path, 100 * 512);
  Mark(path, {99});
  auto image = OpenOrFail(path, MediaKind::FixedDisk);
  ASSERT_NE(image, nullptr);
  ExpectGeometry(*image, {1, 16, 63});
  testsupport::TestPc machine;
  machine->drives[pc::kSlotC] = std::move(image);
  pc::SectorBuffer buffer{};
  // LBA 99 = head 1, sector 37.
  ASSERT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kFirstFixedDisk, 1, 0, 37, 1), buffer).ok());
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), MarkedSector(99));
  EXPECT_EQ(pc::BiosDiskRead(DiskAddress(pc::kFirstFixedDisk, 1, 0, 38, 1), buffer).status, 0x04);
}

TEST(FixedDiskGeometry, GivenChsWinsAndIsValidated) {
  testsupport::TempDir dir;
  std::string path = testsupport::MakeFixedDisk(dir, "hd.img", 16);
  // 300 * 4 * 17 = 20400 sectors, fewer than the 32768 of the image: a given geometry need not
  // cover the whole disk.
  auto image = OpenOrFail(path, MediaKind::FixedDisk, Geometry{300, 4, 17});
  ASSERT_NE(image, nullptr);
  ExpectGeometry(*image, {300, 4, 17});
  // Each breaks one limit at its edge, the other two values being valid. The ranges are 1 to 1024
  // cylinders, 1 to 255 heads and 1 to 63 sectors. OpenError expects the bad usage code for them,
  // as a geometry is given.
  for (Geometry bad : {Geometry{0, 4, 17}, Geometry{1025, 4, 17}, Geometry{10, 0, 17},
                       Geometry{10, 256, 17}, Geometry{10, 4, 0}, Geometry{10, 4, 64}}) {
    std::string error = OpenError(path, MediaKind::FixedDisk, bad);
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find("out of range"), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------------------------------------
// Containers and unusable files

TEST(Containers, FixedVhdServedWithoutItsFooter) {
  testsupport::TempDir dir;
  std::string raw = testsupport::MakeFixedDisk(dir, "hd.img", 16);
  // The second sector and the last one, 32767, which sits directly before the footer once
  // converted.
  Mark(raw, {1, 16 * 2048 - 1});
  std::string vhd = dir.File("hd.vhd");
  // force_size=on makes qemu-img keep the exact size instead of rounding it to a geometry, so the
  // file is the raw data plus a footer of 512 bytes, as checked next.
  MustRun("qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on " + Quote(raw) + " " +
          Quote(vhd));
  ASSERT_EQ(std::filesystem::file_size(vhd), std::filesystem::file_size(raw) + 512);
  auto image = OpenOrFail(vhd, MediaKind::FixedDisk);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->sector_count(), 16u * 2048);
  // The raw image serves as the reference: the container must not change the geometry.
  ExpectGeometry(*image, OpenOrFail(raw, MediaKind::FixedDisk)->geometry());
  // The report names the kind of medium as the format that serves it does.
  EXPECT_EQ(image->report_kind(), "fixed-vhd");
  EXPECT_EQ(OpenOrFail(raw, MediaKind::FixedDisk)->report_kind(), "file");
  std::vector<std::uint8_t> sector(512);
  ASSERT_EQ(image->Read(16 * 2048 - 1, 1, sector), pc::DiskStatus::Success);
  EXPECT_EQ(sector, MarkedSector(16 * 2048 - 1));
  // Block 32768 exists in the file, but it is the footer. It must not be served as data, and a
  // write there would destroy the container.
  EXPECT_EQ(image->Read(16 * 2048, 1, sector), pc::DiskStatus::SectorNotFound);
  EXPECT_EQ(image->Write(16 * 2048, 1, sector), pc::DiskStatus::SectorNotFound);
  // A write lands in the data, and qemu-img still finds a sound VHD around it.
  ASSERT_EQ(image->Write(1, 1, MarkedSector(77)), pc::DiskStatus::Success);
  // The data of a fixed VHD starts at offset 0, so the block number is the same in the file as in
  // the image.
  EXPECT_EQ(testsupport::ReadSector(vhd, 1), MarkedSector(77));
  // Closed first: while it may write, the image holds QEMU's locks, and qemu-img would wait its
  // turn.
  image.reset();
  // qemu-img check also fails for a format it has no check for. Then qemu-img info decides, which
  // still has to make sense of the footer.
  MustRun("qemu-img check -f vpc " + Quote(vhd) + " >/dev/null 2>&1 || qemu-img info -f vpc " +
          Quote(vhd) + " >/dev/null");
}

TEST(Containers, FixedVhdOfADisketteRoundedUpByQemuImgFallsBackOnTheBpb) {
  testsupport::TempDir dir;
  std::string raw = testsupport::MakeDiskette(dir, "a.img", 1440);
  std::string vhd = dir.File("a.vhd");
  // Without force_size the size is rounded up to fit a geometry of qemu-img's own, so it is no
  // longer a standard diskette size and the BPB has to supply 80 x 2 x 18.
  MustRun("qemu-img convert -f raw -O vpc -o subformat=fixed " + Quote(raw) + " " + Quote(vhd));
  auto image = OpenOrFail(vhd, MediaKind::Diskette);
  ASSERT_NE(image, nullptr);
  ExpectGeometry(*image, {80, 2, 18});
  std::vector<std::uint8_t> sector(512);
  ASSERT_EQ(image->Read(0, 1, sector), pc::DiskStatus::Success);
  EXPECT_EQ(sector, testsupport::ReadSector(raw, 0));
}

TEST(Containers, VhdFooterWithWrongChecksumIsRefused) {
  testsupport::TempDir dir;
  std::string raw = testsupport::MakeDiskette(dir, "a.img", 720);
  std::string vhd = dir.File("a.vhd");
  MustRun("qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on " + Quote(raw) + " " +
          Quote(vhd));
  // The footer is the last sector of the file, so its block number is the sector count less one.
  std::uint64_t footer = std::filesystem::file_size(vhd) / 512 - 1;
  std::vector<std::uint8_t> bytes = testsupport::ReadSector(vhd, footer);
  // The disk type is a 32-bit big-endian field at offset 60, so its low byte is at 63.
  bytes[60 + 3] = 3;  // claims to be dynamic, checksum left as it was
  testsupport::WriteSector(vhd, footer, bytes);
  std::string error = OpenError(vhd, MediaKind::Diskette);
  // The message has to name the checksum and not the dynamic type, so the footer is verified
  // before its type is believed.
  EXPECT_NE(error.find("checksum"), std::string::npos) << error;
}

struct ContainerCase {
  const char* name;
  const char* qemu_options;  // -O ... for qemu-img convert
};

void PrintTo(const ContainerCase& c, std::ostream* os) {
  *os << c.name;
}

// Its tests are listed under Formats/Containers, so the name does not clash with the plain tests
// above, which do not use this class as their fixture.
class Containers : public ::testing::TestWithParam<ContainerCase> {};

// The refusal must not depend on the drive: each container is tried both as a fixed disk and as a
// diskette. The message starts with the file's name and carries a command that converts that very
// file.
TEST_P(Containers, RefusedWithTheConvertHint) {
  testsupport::TempDir dir;
  std::string raw = testsupport::MakeFixedDisk(dir, "hd.img", 16);
  std::string out = dir.File("hd.container");
  MustRun(std::string("qemu-img convert -f raw ") + GetParam().qemu_options + " " + Quote(raw) +
          " " + Quote(out));
  for (MediaKind kind : {MediaKind::FixedDisk, MediaKind::Diskette}) {
    std::string error = OpenError(out, kind);
    EXPECT_EQ(error.rfind(out + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("qemu-img convert -O raw " + out), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Containers,
    ::testing::Values(ContainerCase{"DynamicVhd", "-O vpc -o subformat=dynamic"},
                      ContainerCase{"Qcow2", "-O qcow2"}, ContainerCase{"Vmdk", "-O vmdk"},
                      ContainerCase{"Vdi", "-O vdi"}, ContainerCase{"Vhdx", "-O vhdx"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UnusableFiles, RefusedInOneLineNamingTheFile) {
  testsupport::TempDir dir;
  std::string empty = dir.File("empty.img");
  testsupport::MakeSparseFile(empty, 0);
  std::string odd = dir.File("odd.img");
  testsupport::MakeSparseFile(odd, 1000 * 512);  // zeros: no BPB
  // In turn a path that does not exist, a folder, a file of no bytes and a file of 512000 zero
  // bytes. Each message must begin with the path and stay on one line.
  for (const std::string& path : {dir.File("missing.img"), dir.path().string(), empty, odd}) {
    std::string error = OpenError(path, MediaKind::Diskette);
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // The system's own text for the error has to reach the message.
  EXPECT_NE(OpenError(dir.File("missing.img"), MediaKind::FixedDisk).find("No such file"),
            std::string::npos);
}

// A FIFO with no writer, such as a mistyped process substitution: opening it must not wait for
// one. The open runs in a child that SIGALRM ends if it waits, so that a regression fails here.
TEST(UnusableFiles, FifoIsRefusedWithoutWaitingForAWriter) {
  testsupport::TempDir dir;
  std::string fifo = dir.File("fifo.img");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (MediaKind kind : {MediaKind::Diskette, MediaKind::FixedDisk}) {
    // The child leaves through _exit, so neither the test framework's reporting nor the destructor
    // of its copy of dir runs there; the folder stays the parent's to remove.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(30);
      pc::HostError error;
      // Both the refusal and its exact text are reduced to the exit code, the one result the
      // parent reads.
      bool refused = DiskImage::Open(fifo, kind, std::nullopt, error) == nullptr &&
                     error.text == fifo + ": is no image file or block device";
      ::_exit(refused ? 0 : 1);
    }
    int status = 0;
    // This wait is bounded: the alarm's default action ends a stuck child after 30 seconds, and
    // the status then shows a signal instead of an exit.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "the open waited for a writer" : "not refused as expected");
  }
}

// ---------------------------------------------------------------------------------------------
// The register form

// A sparse disk of 1024 x 16 x 63 with marked sectors where the cases below read.
class RegisterForm : public MachineTest {};

TEST_F(RegisterForm, CylinderBitsInClReachTheirCylinder) {
  std::string path = dir_.File("hd.img");
  testsupport::MakeSparseFile(path, 1024ull * 16 * 63 * 512);
  struct Case {
    std::uint8_t ch, cl, dh;
    std::uint64_t lba;
  };
  const Case cases[] = {
      {0x00, 0x01, 0, 0},                                   // the partition record
      {0x00, 0x3F, 15, 15 * 63 + 62},                       // last sector of cylinder 0
      {0x01, 0x01, 0, 1008},                                // cylinder 1
      {0x00, 0x41, 0, 256ull * 1008},                       // CL bit 6: cylinder 256
      {0x02, 0x81, 3, (512ull + 2) * 1008 + 3 * 63},        // CL bit 7: cylinder 514
      {0xFF, 0xFF, 15, 1024ull * 1008 - 1},                 // cylinder 1023, last sector
      {0x10, 0xD5, 7, (768ull + 16) * 1008 + 7 * 63 + 20},  // both bits, sector 21
  };
  for (const Case& c : cases) Mark(path, {c.lba});
  Insert(pc::kSlotC, path, MediaKind::FixedDisk, Geometry{1024, 16, 63});
  for (const Case& c : cases) {
    pc::SectorBuffer buffer{};
    DiskResult r = pc::BiosDiskRead({1, c.ch, c.cl, c.dh, pc::kFirstFixedDisk}, buffer);
    ASSERT_TRUE(r.ok()) << std::hex << int{c.ch} << " " << int{c.cl};
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), MarkedSector(c.lba))
        << "ch=" << std::hex << int{c.ch} << " cl=" << int{c.cl} << " dh=" << int{c.dh};
  }
  // DiskAddress builds the same register form.
  pc::DiskRegisters regs = DiskAddress(pc::kFirstFixedDisk, 7, 784, 21, 1);
  EXPECT_EQ(regs.ch, 0x10);
  EXPECT_EQ(regs.cl, 0xD5);
}

TEST_F(RegisterForm, ReadRunsAcrossTracksAndCylinders) {
  std::string path = testsupport::MakeDiskette(dir_, "a.img", 360);
  // 40 x 2 x 9: from cylinder 0 head 1 sector 8 on are LBA 16, 17, then cylinder 1: 18, 19.
  Mark(path, {16, 17, 18, 19});
  Insert(pc::kSlotA, path, MediaKind::Diskette);
  std::vector<std::uint8_t> buffer(4 * 512);
  ASSERT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 0, 8, 4), buffer).ok());
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin() + 512 * i, buffer.begin() + 512 * (i + 1)),
              MarkedSector(16 + i));
  }
  // But not past the last sector of the disk.
  EXPECT_EQ(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 39, 8, 3), buffer).status, 0x04);
  EXPECT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 39, 8, 2), buffer).ok());
}

struct StatusCase {
  const char* name;
  // The same registers are used for a read and then a write, and both must fail with the one
  // status below.
  pc::DiskRegisters regs;
  std::uint8_t status;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

// MachineTest takes no parameter, so the parameter interface is added beside it.
class Statuses : public MachineTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(Statuses, FailedRequestSetsCarryAndStatus) {
  Insert(pc::kSlotA, testsupport::MakeDiskette(dir_, "a.img", 1440), MediaKind::Diskette);
  std::string hd = dir_.File("hd.img");
  testsupport::MakeSparseFile(hd, 100 * 16 * 63 * 512 - 5 * 512);  // the last 5 sectors missing
  Insert(pc::kSlotC, hd, MediaKind::FixedDisk, Geometry{100, 16, 63});
  const StatusCase& c = GetParam();
  std::vector<std::uint8_t> buffer(256 * 512, 0xE5);
  std::vector<std::uint8_t> before = buffer;
  DiskResult r = pc::BiosDiskRead(c.regs, buffer);
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(buffer, before) << "a failed read changed the buffer";
  DiskResult w = pc::BiosDiskWrite(c.regs, buffer);
  EXPECT_TRUE(w.carry);
  EXPECT_EQ(w.status, c.status);
}

// The registers are count, CH, CL, DH and DL. CL 0x41 is sector 1 of cylinder 256, past the 80 of
// the diskette. RunIntoMissingSectors starts at sector 57, so two of its three sectors exist and
// the third, 59, does not. Requests to a drive that is not there get 0x80, and a count of zero
// gets 0x01.
INSTANTIATE_TEST_SUITE_P(
    Requests, Statuses,
    ::testing::Values(StatusCase{"SectorZero", {1, 0, 0x00, 0, pc::kDriveA}, 0x04},
                      StatusCase{"SectorPastTrack", {1, 0, 19, 0, pc::kDriveA}, 0x04},
                      StatusCase{"HeadPastGeometry", {1, 0, 1, 2, pc::kDriveA}, 0x04},
                      StatusCase{"CylinderPastGeometry", {1, 80, 1, 0, pc::kDriveA}, 0x04},
                      StatusCase{"CylinderBitsPastGeometry", {1, 0, 0x41, 0, pc::kDriveA}, 0x04},
                      StatusCase{"RunPastLastSector", {2, 79, 18, 1, pc::kDriveA}, 0x04},
                      StatusCase{"PastEndOfShortImage", {1, 99, 59, 15, pc::kFirstFixedDisk}, 0x04},
                      StatusCase{
                          "RunIntoMissingSectors", {3, 99, 57, 15, pc::kFirstFixedDisk}, 0x04},
                      StatusCase{"CountZero", {0, 0, 1, 0, pc::kDriveA}, 0x01},
                      StatusCase{"EmptySlot", {1, 0, 1, 0, pc::kDriveB}, 0x80},
                      StatusCase{"NoSecondFixedDisk", {1, 0, 1, 0, pc::kSecondFixedDisk}, 0x80},
                      StatusCase{"DriveTwo", {1, 0, 1, 0, 0x02}, 0x80},
                      StatusCase{"Drive82h", {1, 0, 1, 0, 0x82}, 0x80},
                      StatusCase{"Drive7Fh", {1, 0, 1, 0, 0x7F}, 0x80}),
    [](const auto& info) { return std::string(info.param.name); });

// A buffer too small for the count asked is a fault in the calling program, not a disk status.
TEST(ShortBuffer, IsAProgramFault) {
  testsupport::TempDir dir;
  std::string path = testsupport::MakeDiskette(dir, "a.img", 360);
  testsupport::TestPc machine;
  machine->drives[pc::kSlotA] = OpenOrFail(path, MediaKind::Diskette);
  pc::SectorBuffer one{};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#ifndef NDEBUG
  EXPECT_DEATH(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 0, 0, 1, 2), one), "buffer");
  EXPECT_DEATH(pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 1, 2), one), "buffer");
#else
  // Without assertions the request is refused, and nothing is read past the buffer.
  EXPECT_EQ(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 0, 0, 1, 2), one).status, 0x01);
  EXPECT_EQ(pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 1, 2), one).status, 0x01);
#endif
}

class Writes : public MachineTest {};

TEST_F(Writes, ReachTheFileAndReadBack) {
  std::string path = testsupport::MakeFixedDisk(dir_, "hd.img", 16);
  Insert(pc::kSlotC, path, MediaKind::FixedDisk, Geometry{32, 16, 63});
  std::vector<std::uint8_t> data = MarkedSector(1000);
  std::vector<std::uint8_t> more = MarkedSector(1001);
  data.insert(data.end(), more.begin(), more.end());
  // Cylinder 0, head 15, sector 63 is LBA 1007; the second sector is cylinder 1's first.
  ASSERT_TRUE(pc::BiosDiskWrite(DiskAddress(pc::kFirstFixedDisk, 15, 0, 63, 2), data).ok());
  EXPECT_EQ(testsupport::ReadSector(path, 1007), MarkedSector(1000));
  EXPECT_EQ(testsupport::ReadSector(path, 1008), MarkedSector(1001));
  std::vector<std::uint8_t> back(1024);
  ASSERT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kFirstFixedDisk, 0, 1, 1, 1), back).ok());
  EXPECT_TRUE(std::equal(back.begin(), back.begin() + 512, more.begin()));
}

TEST_F(Writes, ImageWithoutWriteBitsIsWriteProtectedUntilMadeWritable) {
  std::string path = testsupport::MakeDiskette(dir_, "a.img", 1440);
  std::vector<std::uint8_t> original = testsupport::ReadSector(path, 0);
  Insert(pc::kSlotA, path, MediaKind::Diskette);
  MustRun("chmod a-w " + Quote(path));
  std::vector<std::uint8_t> data = MarkedSector(5);
  DiskResult r = pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 1, 1), data);
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.status, 0x03);
  EXPECT_EQ(testsupport::ReadSector(path, 0), original);
  // Reading is unaffected.
  EXPECT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 0, 0, 1, 1), data).ok());
  MustRun("chmod u+w " + Quote(path));
  data = MarkedSector(5);
  r = pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 1, 1), data);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(testsupport::ReadSector(path, 0), MarkedSector(5));
  // Taking the write bits away again protects it again, even though it is open for writing now.
  MustRun("chmod a-w " + Quote(path));
  EXPECT_EQ(pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 1, 1), original).status, 0x03);
  EXPECT_EQ(testsupport::ReadSector(path, 0), MarkedSector(5));
}

TEST_F(Writes, GoToTheOpenedFileEvenWhenItsNameIsReplaced) {
  std::string path = testsupport::MakeDiskette(dir_, "a.img", 720);
  Insert(pc::kSlotA, path, MediaKind::Diskette);
  std::filesystem::rename(path, dir_.File("moved.img"));
  testsupport::MakeSparseFile(path, 737280);  // a stranger under the old name
  ASSERT_TRUE(pc::BiosDiskWrite(DiskAddress(pc::kDriveA, 0, 0, 2, 1), MarkedSector(1)).ok());
  EXPECT_EQ(testsupport::ReadSector(dir_.File("moved.img"), 1), MarkedSector(1));
  EXPECT_EQ(testsupport::ReadSector(path, 1), std::vector<std::uint8_t>(512, 0));
}

TEST_F(Writes, FileShortenedBehindOurBackAnswers04h) {
  std::string path = testsupport::MakeDiskette(dir_, "a.img", 1440);
  Insert(pc::kSlotA, path, MediaKind::Diskette);
  std::filesystem::resize_file(path, 10 * 512);
  pc::SectorBuffer buffer{};
  DiskResult r = pc::BiosDiskRead(DiskAddress(pc::kDriveA, 1, 79, 18, 1), buffer);
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.status, 0x04);
  EXPECT_TRUE(pc::BiosDiskRead(DiskAddress(pc::kDriveA, 0, 0, 1, 1), buffer).ok());
}

// ---------------------------------------------------------------------------------------------
// Trace

class DiskTrace : public MachineTest {};

TEST_F(DiskTrace, OneLinePerRequestWithRegistersAndResult) {
  Insert(pc::kSlotC, testsupport::MakeFixedDisk(dir_, "hd.img", 16), MediaKind::FixedDisk,
         Geometry{32, 16, 63});
  std::vector<std::uint8_t> buffer(2 * 512);
  pc::BiosDiskRead(DiskAddress(pc::kFirstFixedDisk, 0, 0, 1, 1), buffer);
  pc::BiosDiskWrite({2, 0x03, 0x4A, 0x0F, pc::kFirstFixedDisk}, buffer);
  pc::BiosDiskRead({1, 0x00, 0x01, 0x00, pc::kDriveA}, buffer);
  EXPECT_EQ(trace(), (std::vector<std::string>{
                         "int13 ah=02 al=01 ch=00 cl=01 dh=00 dl=80 -> cf=0 ah=00",
                         "int13 ah=03 al=02 ch=03 cl=4A dh=0F dl=80 -> cf=1 ah=04",
                         "int13 ah=02 al=01 ch=00 cl=01 dh=00 dl=00 -> cf=1 ah=80",
                     }));
}

}  // namespace
