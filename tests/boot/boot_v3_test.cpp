// BootTemplateV3's program on a CPU emulator over real images: the diskette parameter copy, the
// root directory check, the load of the first system file track by track, the hand-over, and
// every failure message.
#include <gtest/gtest.h>

#include <functional>

#include "tests/boot/bios_emulator.h"
#include "tests/boot/boot_expect.h"
#include "tests/boot/boot_images.h"
#include "trawler/boot/templates.h"
#include "trawler/boot_rebuild.h"

namespace boottest {
namespace {

namespace layout = trawler::boot;
using testsupport::TempDir;

// A real-mode segment counts units of 16 bytes, so the shift turns it into the linear address that
// Run compares with.
constexpr std::uint32_t kSystemAddress = layout::kSystemLoadSegment << 4;
constexpr std::uint32_t kSystemSectors = 8;  // 4000 bytes / 512 + 1
const std::string kNonSystem =
    "\r\nNon-System disk or disk error\r\nReplace and strike any key when ready\r\n";
const std::string kBootFailure = "\r\nDisk Boot failure\r\n";
// Not a drive the records name: the program must take its drive from offset 509.
constexpr std::uint8_t kStrayDl = 0x55;

// Common ground of the tests here: an emulator, a directory for the image, and the record and
// geometry of the last boot, kept for the checks that follow it.
class BootV3 : public testing::Test {
 protected:
  // Runs the record at `lba` of `image`, served as `drive`.
  RunResult Boot(const std::string& image, std::uint64_t lba, std::uint8_t drive) {
    // The record comes from the image, so a test that patches it must write it back before calling
    // Boot. The disk is then served with the geometry of that same BPB, patched values included.
    record_ = testsupport::ReadSector(image, lba);
    geometry_ = BpbGeometry(record_);
    emu_.AttachDisk(drive, image, geometry_);
    return emu_.Run(record_, kStrayDl, kSystemAddress);
  }
  TempDir dir_;
  BiosEmulator emu_;
  std::vector<std::uint8_t> record_;
  Geometry geometry_;
};

// One bootable image. `make` is a function because the image goes into the directory of the
// running test, which does not exist yet when the cases are listed.
struct ImageCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;
  std::uint64_t record_lba;
  std::uint8_t drive;
};
// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const ImageCase& c, std::ostream* os) {
  *os << c.name;
}

class BootV3Image : public BootV3, public testing::WithParamInterface<ImageCase> {};

TEST_P(BootV3Image, LoadsTheSystemFileAndHandsOver) {
  const ImageCase& c = GetParam();
  std::string image = c.make(dir_);
  RunResult run = Boot(image, c.record_lba, c.drive);
  ASSERT_EQ(run.outcome, Outcome::kHandOver)
      << OutcomeName(run.outcome) << " " << run.teletype << " " << run.RequestPattern();

  const std::uint32_t data_start = DataStart(record_);
  const Registers& r = run.registers;
  EXPECT_EQ(r.cs, layout::kSystemLoadSegment);
  EXPECT_EQ(r.ip, 0);
  EXPECT_EQ(r.cx >> 8, record_[layout::kBpbMedia]);
  EXPECT_EQ(r.dx & 0xFF, c.drive);
  // BX has 16 bits, so this comparison needs a data start below 65536, which holds for the small
  // volumes listed below.
  EXPECT_EQ(r.bx, data_start);

  // A reset, the first root sector to 0000:0500, then the file from the first data sector on.
  for (const DiskRequest& d : run.disk_requests) EXPECT_EQ(d.drive, c.drive);
  ASSERT_GE(run.disk_requests.size(), 3u);
  EXPECT_TRUE(run.disk_requests[0].is_reset());
  std::vector<DiskRequest> reads = run.Reads();
  const DiskRequest& root = reads.front();
  EXPECT_EQ(root.count, 1);
  EXPECT_EQ(root.es, 0);
  EXPECT_EQ(root.bx, layout::kRootBufferAddress);
  // The root directory ends where the data starts, so its length in sectors, rounded up, leads
  // back to its first sector. With 112 entries and data at sector 12 that is 12 - 7 = 5.
  std::uint32_t root_sectors = (32 * Get16(record_, layout::kBpbRootEntries) + 511) / 512;
  ExpectConsecutiveReads({root}, geometry_, data_start - root_sectors);
  std::vector<DiskRequest> loads(reads.begin() + 1, reads.end());
  ExpectConsecutiveReads(loads, geometry_, data_start);
  std::uint32_t loaded = 0;
  for (const DiskRequest& d : loads) {
    EXPECT_EQ(d.bx, 0);
    // The program moves the segment and leaves the offset at 0. A sector is 512 / 16 = 32
    // paragraphs, so after a first load of 6 sectors the next one goes 192 paragraphs higher.
    EXPECT_EQ(d.es, layout::kSystemLoadSegment + loaded * 512 / 16);
    loaded += d.count;
  }
  EXPECT_EQ(loaded, kSystemSectors);

  std::vector<std::uint8_t> expected;
  for (std::uint32_t i = 0; i < kSystemSectors; ++i) {
    // `data_start` already includes the hidden sectors at BPB offset 28, and `record_lba` is the
    // volume's place in the image. Taking the hidden sectors off again keeps that distance from
    // being counted twice.
    std::vector<std::uint8_t> s =
        testsupport::ReadSector(image, c.record_lba + data_start - Get32(record_, 28) + i);
    expected.insert(expected.end(), s.begin(), s.end());
  }
  EXPECT_EQ(emu_.ReadMemory(kSystemAddress, expected.size()), expected);
  // On the diskettes the second system file, filled with D0h, follows the first, so one sector too
  // many would leave D0h here instead of zeros.
  EXPECT_EQ(emu_.ReadMemory(kSystemAddress + kSystemSectors * 512, 512),
            std::vector<std::uint8_t>(512, 0))
      << "loaded more than the file's sectors";

  // INT 1Eh points at the copy in the record: the BIOS table with the record's two overrides.
  EXPECT_EQ(run.params_vector_segment, 0);
  EXPECT_EQ(run.params_vector_offset, layout::kBootAddress + layout::kV3DiskParams);
  std::vector<std::uint8_t> params(kBiosDiskParams.begin(), kBiosDiskParams.end());
  // Both values are fixed in the record and do not follow the BPB: 18 is expected for the 9-sector
  // diskette and the fixed disk too. The other nine bytes must be those of the BIOS table.
  params[layout::kDiskParamsSectorsPerTrack] = 18;
  params[layout::kDiskParamsHeadSettle] = 1;
  EXPECT_EQ(emu_.ReadMemory(layout::kBootAddress + layout::kV3DiskParams, 11), params);
  EXPECT_EQ(run.teletype, "");
}

INSTANTIATE_TEST_SUITE_P(
    Images, BootV3Image,
    testing::Values(
        // The file runs over the end of a 9-sector track.
        ImageCase{"Diskette360",
                  [](const TempDir& d) { return MakeBootDiskette(d, 360, Template::kV3, true); }, 0,
                  0x00},
        ImageCase{"Diskette1440",
                  [](const TempDir& d) { return MakeBootDiskette(d, 1440, Template::kV3, true); },
                  0, 0x00},
        ImageCase{
            "Diskette1440IoSys",
            [](const TempDir& d) { return MakeBootDiskette(d, 1440, Template::kV3, true, true); },
            0, 0x00},
        ImageCase{"FixedDisk", [](const TempDir& d) { return MakeBootFixedDisk(d, Template::kV3); },
                  kPartitionStart, 0x80},
        // 17 sectors x 4 heads, the volume at cylinder 300: the cylinder's bits 8-9 go to CL.
        ImageCase{"RootPastCylinder255",
                  [](const TempDir& d) {
                    return MakeOffsetVolume(d, 300 * 68, Geometry{17, 4}, 1024, Template::kV3);
                  },
                  300 * 68, 0x80}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

// 300 is 1 x 256 + 44, so CH carries 44 and the top two bits of CL carry 1. Checking the halves
// separately shows which one is wrong; with the high bits lost the read would go to cylinder 44.
TEST_F(BootV3, RootPastCylinder255UsesTheHighCylinderBits) {
  std::string image = MakeOffsetVolume(dir_, 300 * 68, Geometry{17, 4}, 1024, Template::kV3);
  RunResult run = Boot(image, 300 * 68, 0x80);
  std::vector<DiskRequest> reads = run.Reads();
  ASSERT_FALSE(reads.empty());
  const DiskRequest& root = reads.front();
  EXPECT_EQ(root.cylinder(), 300);
  EXPECT_EQ(root.cl >> 6, 1);
  EXPECT_EQ(root.ch, 300 - 256);
}

class BootV3RegisterForm : public BootV3, public testing::WithParamInterface<RegisterFormCase> {};

// The patched BPB moves the root directory without moving any data. A case with a register form
// must try exactly one read at that address, the others none, and both end in the same message.
TEST_P(BootV3RegisterForm, ReadsOnlyWhatHasARegisterForm) {
  const RegisterFormCase& c = GetParam();
  std::string image = MakeBootFixedDisk(dir_, Template::kV3);
  std::vector<std::uint8_t> record = testsupport::ReadSector(image, kPartitionStart);
  PlaceRoot(record, c);
  testsupport::WriteSector(image, kPartitionStart, record);
  RunResult run = Boot(image, kPartitionStart, 0x80);
  ExpectRootRead(run, c);
  ExpectMessageAndReboot(run, kNonSystem);
}

// With 63 sectors and one head, sector 64511 is cylinder 1023, sector 63, the last address the
// registers can hold; 64512 would need cylinder 1024. With 64 sectors per track, sector 63 of the
// disk is number 64 on its track, one more than 6 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Limits, BootV3RegisterForm,
    testing::Values(RegisterFormCase{"Cylinder1023", {63, 1}, 63u * 1024 - 1, true},
                    RegisterFormCase{"CylinderOver1023", {63, 1}, 63u * 1024, false},
                    RegisterFormCase{"SectorOver63", {64, 16}, 63, false}),
    [](const testing::TestParamInfo<RegisterFormCase>& info) { return info.param.name; });

// One way to fail: a disk error through `fault`, a changed record through `patch`, or a diskette
// without system files. `requests` is the full pattern expected, so it also shows how far the
// program got.
struct FailureCase {
  const char* name;
  bool system_files;
  // Status for a request (index from 0: the reset, the root read, then the loads); 0 serves it.
  std::function<std::uint8_t(const DiskRequest&, int)> fault;
  std::function<void(std::vector<std::uint8_t>&)> patch;  // of the record before it runs
  const std::string* message;
  const char* requests;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class BootV3Failure : public BootV3, public testing::WithParamInterface<FailureCase> {};

TEST_P(BootV3Failure, ShowsItsMessageWaitsAndBootsAgain) {
  const FailureCase& c = GetParam();
  std::string image = MakeBootDiskette(dir_, 360, Template::kV3, c.system_files);
  // Calling an empty std::function throws, and most cases have no patch.
  if (c.patch) {
    std::vector<std::uint8_t> record = testsupport::ReadSector(image, 0);
    c.patch(record);
    testsupport::WriteSector(image, 0, record);
  }
  emu_.disk_fault = c.fault;
  RunResult run = Boot(image, 0, 0x00);
  ExpectMessageAndReboot(run, *c.message);
  EXPECT_EQ(run.RequestPattern(), c.requests);
}

std::uint8_t FailReset(const DiskRequest& r, int) {
  return r.is_reset() ? 0x80 : 0;
}
std::uint8_t FailRoot(const DiskRequest&, int index) {
  return index == 1 ? 0x10 : 0;
}
// Index 3 is the second load, after the reset, the root read and the first load. With data at
// sector 12 and 9 sectors per track, the first load starts at sector 4 of its track and takes 6
// sectors, which leaves 2 for this one.
std::uint8_t FailSecondLoad(const DiskRequest&, int index) {
  return index == 3 ? 0x10 : 0;
}
// Only the record changes; the diskette keeps its names. The first name therefore still matches,
// and the check has to go on to the second to fail.
void OtherSecondName(std::vector<std::uint8_t>& r) {
  r[layout::kV3SystemFile2] = 'X';
}
void IoSysNames(std::vector<std::uint8_t>& r) {
  std::copy(trawler::SystemFileNames.begin(), trawler::SystemFileNames.end(),
            r.begin() + layout::kV3SystemFile1);
}
// A division by zero on the CPU would end the run as kUnexpectedInterrupt, so the kBootstrap
// outcome that the test expects proves that the program checks for 0 first. The same goes for the
// two patches below.
void NoSectorsPerTrack(std::vector<std::uint8_t>& r) {
  Put16(r, layout::kBpbSectorsPerTrack, 0);
}
void NoHeads(std::vector<std::uint8_t>& r) {
  Put16(r, layout::kBpbHeads, 0);
}
void NoSectorSize(std::vector<std::uint8_t>& r) {
  Put16(r, layout::kBpbBytesPerSector, 0);
}

// A failed reset or load gives the boot failure message, while trouble with the BPB, the root read
// or the names gives the non-system one. "Z" means the program stopped before any read, "ZR" that
// it stopped at the root directory.
INSTANTIATE_TEST_SUITE_P(
    Failures, BootV3Failure,
    testing::Values(
        FailureCase{"ResetFails", true, FailReset, nullptr, &kBootFailure, "Z"},
        FailureCase{"RootReadFails", true, FailRoot, nullptr, &kNonSystem, "ZR"},
        FailureCase{"NoSystemFiles", false, nullptr, nullptr, &kNonSystem, "ZR"},
        FailureCase{"SecondNameDiffers", true, nullptr, OtherSecondName, &kNonSystem, "ZR"},
        FailureCase{"FirstNameDiffers", true, nullptr, IoSysNames, &kNonSystem, "ZR"},
        // The 360 KB file is read in two parts: the end of a track, then the next track.
        FailureCase{"LoadFails", true, FailSecondLoad, nullptr, &kBootFailure, "ZRRR"},
        // A BPB without geometry or sector size: no division by zero, no read.
        FailureCase{"NoSectorsPerTrack", true, nullptr, NoSectorsPerTrack, &kNonSystem, "Z"},
        FailureCase{"NoHeads", true, nullptr, NoHeads, &kNonSystem, "Z"},
        FailureCase{"NoSectorSize", true, nullptr, NoSectorSize, &kNonSystem, "Z"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace boottest
