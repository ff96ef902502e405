// BootTemplateV4's program on a CPU emulator over real images: the drive taken from DL, the
// diskette parameter copy over the program's start, the 32-bit sector arithmetic with its CHS
// limits, the three-sector load, the hand-over and every failure message.
#include <gtest/gtest.h>

#include <functional>

#include "tests/boot/bios_emulator.h"
#include "tests/boot/boot_expect.h"
#include "tests/boot/boot_images.h"
#include "trawler/boot/templates.h"

namespace boottest {
namespace {

namespace layout = trawler::boot;
using testsupport::TempDir;

// A real-mode segment counts in units of 16 bytes, so shifting it left by 4 gives the linear
// address. Run() takes it as the hand-over address, and the memory checks read the loaded sectors
// from there.
constexpr std::uint32_t kSystemAddress = layout::kSystemLoadSegment << 4;
const std::string kMessage =
    "\r\nNon-System disk or disk error\r\nReplace and press any key when ready\r\n";

// Boot() leaves its inputs and the emulator in the members, so a test can compare the record, the
// geometry and the final memory after the run. record_ holds what was started, while the running
// copy has to be read through emu_.ReadMemory().
class BootV4 : public testing::Test {
 protected:
  // Runs `record` (by default the one at `lba` of `image`) with DL = `dl`, `image` served as
  // `drive`.
  RunResult Boot(const std::string& image, std::uint64_t lba, std::uint8_t drive, std::uint8_t dl,
                 const std::function<void(std::vector<std::uint8_t>&)>& patch = nullptr) {
    // The patch changes only this copy, never the image, so the sectors the program reads from
    // disk stay as they were built. Geometry is taken after the patch, which makes the attached
    // drive agree with the BPB that the program sees.
    record_ = testsupport::ReadSector(image, lba);
    if (patch) patch(record_);
    geometry_ = BpbGeometry(record_);
    emu_.AttachDisk(drive, image, geometry_);
    return emu_.Run(record_, dl, kSystemAddress);
  }
  TempDir dir_;
  BiosEmulator emu_;
  std::vector<std::uint8_t> record_;
  Geometry geometry_;
};

struct ImageCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;
  std::uint64_t record_lba;
  std::uint8_t drive;  // the BIOS drive that serves the image, and DL at the start
};
void PrintTo(const ImageCase& c, std::ostream* os) {
  *os << c.name;
}

class BootV4Image : public BootV4, public testing::WithParamInterface<ImageCase> {};

TEST_P(BootV4Image, LoadsThreeSectorsAndHandsOver) {
  const ImageCase& c = GetParam();
  std::string image = c.make(dir_);
  RunResult run = Boot(image, c.record_lba, c.drive, c.drive);
  // A fatal check: the registers and the list of reads below mean something only once the program
  // has handed over.
  ASSERT_EQ(run.outcome, Outcome::kHandOver)
      << OutcomeName(run.outcome) << " " << run.teletype << " " << run.RequestPattern();
  ASSERT_EQ(record_[layout::kV4Drive], 0x80) << "the record as trawler writes it";

  // This number counts from the start of the disk with the hidden sectors included, as the program
  // computes it. That is why the hidden sectors are taken off again below to find the sector in
  // the image.
  const std::uint32_t data_start = DataStart(record_);
  const Registers& r = run.registers;
  EXPECT_EQ(r.cs, layout::kSystemLoadSegment);
  EXPECT_EQ(r.ip, 0);
  EXPECT_EQ(r.cx >> 8, record_[layout::kBpbMedia]);
  EXPECT_EQ(r.dx & 0xFF, c.drive);
  // AX is the high word and BX the low word. The volume at sector 302400 (49D40h) needs both: its
  // data area lies beyond 65535, so a 16-bit sum would lose the 4 in AX.
  EXPECT_EQ((std::uint32_t{r.ax} << 16) | r.bx, data_start);

  // Every request goes to the drive the program was started from, 80h in the record or not.
  EXPECT_EQ(run.RequestPattern(), "ZRRRR");
  // The record is written with 80h, so a diskette case fails here if the program trusts that byte
  // instead of DL. The next check shows that DL was also stored over the byte in memory.
  for (const DiskRequest& d : run.disk_requests) EXPECT_EQ(d.drive, c.drive);
  EXPECT_EQ(emu_.ReadMemory(layout::kBootAddress + layout::kV4Drive, 1)[0], c.drive);

  std::vector<DiskRequest> reads = run.Reads();
  EXPECT_EQ(reads[0].es, 0);
  EXPECT_EQ(reads[0].bx, layout::kRootBufferAddress);
  // Directory entries take 32 bytes and the sum is rounded up to whole sectors: 224 entries are
  // 7168 bytes, hence 14 sectors. The root ends where the data area starts, so its first sector is
  // data_start minus this, and that is the only root sector read.
  std::uint32_t root_sectors = (32 * Get16(record_, layout::kBpbRootEntries) + 511) / 512;
  ExpectConsecutiveReads({reads[0]}, geometry_, data_start - root_sectors);
  std::vector<DiskRequest> loads(reads.begin() + 1, reads.end());
  ExpectConsecutiveReads(loads, geometry_, data_start);
  // Each load is a request of its own for one sector, with the segment fixed and the offset
  // growing: 0, 200h, 400h.
  for (std::size_t i = 0; i < loads.size(); ++i) {
    EXPECT_EQ(loads[i].count, 1);
    EXPECT_EQ(loads[i].es, layout::kSystemLoadSegment);
    EXPECT_EQ(loads[i].bx, 0x200 * i);
  }
  // The head of the last read stays in the workspace byte.
  EXPECT_EQ(emu_.ReadMemory(layout::kBootAddress + layout::kV4Head, 1)[0], loads.back().head);

  std::vector<std::uint8_t> expected;
  for (std::uint32_t i = 0; i < layout::kV4LoadSectors; ++i) {
    // Adding record_lba and removing the hidden sectors turns the program's disk sector into one
    // of the image. On a diskette starting at sector 0 with no hidden sectors both terms vanish.
    std::vector<std::uint8_t> s = testsupport::ReadSector(
        image, c.record_lba + data_start - Get32(record_, layout::kBpbHiddenSectors) + i);
    expected.insert(expected.end(), s.begin(), s.end());
  }
  EXPECT_EQ(emu_.ReadMemory(kSystemAddress, expected.size()), expected);
  // The sector behind the third must still be zero, which shows that the load stops after
  // kV4LoadSectors.
  EXPECT_EQ(emu_.ReadMemory(kSystemAddress + expected.size(), 512),
            std::vector<std::uint8_t>(512, 0));

  // INT 1Eh points at the copy over the program's start: the BIOS table with the medium's
  // sectors per track and a head settle time of 15.
  EXPECT_EQ(run.params_vector_segment, 0);
  EXPECT_EQ(run.params_vector_offset, layout::kBootAddress + layout::kV4DiskParams);
  // The expected copy starts as the BIOS table and differs in two bytes only, so a program that
  // changes any other of the 11 bytes fails too.
  std::vector<std::uint8_t> params(kBiosDiskParams.begin(), kBiosDiskParams.end());
  params[layout::kDiskParamsSectorsPerTrack] = record_[layout::kBpbSectorsPerTrack];
  params[layout::kDiskParamsHeadSettle] = 15;
  EXPECT_EQ(emu_.ReadMemory(layout::kBootAddress + layout::kV4DiskParams, 11), params);
  EXPECT_EQ(run.teletype, "");
}

// Each case passes its drive both as the attached disk and as DL. Drive 01h matters because it
// equals neither 00h nor the 80h written in the record, so a fixed drive number cannot pass.
INSTANTIATE_TEST_SUITE_P(
    Images, BootV4Image,
    testing::Values(
        ImageCase{"Diskette1440",
                  [](const TempDir& d) { return MakeBootDiskette(d, 1440, Template::kV4, true); },
                  0, 0x00},
        ImageCase{"Diskette360",
                  [](const TempDir& d) { return MakeBootDiskette(d, 360, Template::kV4, true); }, 0,
                  0x00},
        ImageCase{"DisketteInDriveB",
                  [](const TempDir& d) { return MakeBootDiskette(d, 720, Template::kV4, true); }, 0,
                  0x01},
        ImageCase{"FixedDisk", [](const TempDir& d) { return MakeBootFixedDisk(d, Template::kV4); },
                  kPartitionStart, 0x80},
        ImageCase{"FixedDiskIoSys",
                  [](const TempDir& d) { return MakeBootFixedDisk(d, Template::kV4, true); },
                  kPartitionStart, 0x80},
        // The volume at cylinder 300 of 16 x 63: hidden sectors over 16 bits, cylinder bits in CL.
        ImageCase{"RootPastCylinder255",
                  [](const TempDir& d) {
                    return MakeOffsetVolume(d, 300 * 1008, kFixedDiskGeometry, 1024, Template::kV4);
                  },
                  300 * 1008, 0x80}),
    [](const testing::TestParamInfo<ImageCase>& info) { return info.param.name; });

// INT 13h takes the low eight cylinder bits in CH and bits 8-9 in the top of CL. Cylinder 300 is
// 12Ch, so CH holds 2Ch (44) and CL's upper two bits hold 1.
TEST_F(BootV4, RootPastCylinder255UsesTheHighCylinderBits) {
  std::string image = MakeOffsetVolume(dir_, 300 * 1008, kFixedDiskGeometry, 1024, Template::kV4);
  RunResult run = Boot(image, 300 * 1008, 0x80, 0x80);
  std::vector<DiskRequest> reads = run.Reads();
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads[0].cylinder(), 300);
  EXPECT_EQ(reads[0].cl >> 6, 1);
  EXPECT_EQ(reads[0].ch, 300 - 256);
}

// The 32-bit field starts with a zero low word and a marked high word. The diskette has 2880
// sectors (0B40h), so memory must end as ABCD0B40h. It is read from the emulator because record_
// keeps the value from before the run.
TEST_F(BootV4, Copies16BitTotalInto32BitField) {
  std::string image = MakeBootDiskette(dir_, 1440, Template::kV4, true);
  RunResult run = Boot(image, 0, 0x00, 0x00, [](std::vector<std::uint8_t>& r) {
    Put32(r, layout::kBpbTotalSectors32, 0xABCD0000);
  });
  ASSERT_EQ(run.outcome, Outcome::kHandOver) << OutcomeName(run.outcome);
  std::vector<std::uint8_t> memory = emu_.ReadMemory(layout::kBootAddress, 512);
  EXPECT_EQ(Get16(memory, layout::kBpbTotalSectors32), 2880);
  EXPECT_EQ(Get16(memory, layout::kBpbTotalSectors32 + 2), 0xABCD) << "only the low word";
}

// Both words of the total are nonzero, so copying the zero 16-bit total anyway would show up as
// 00010000h.
TEST_F(BootV4, Keeps32BitTotalWhen16BitTotalIsZero) {
  std::string image = MakeBootDiskette(dir_, 1440, Template::kV4, true);
  RunResult run = Boot(image, 0, 0x00, 0x00, [](std::vector<std::uint8_t>& r) {
    Put16(r, layout::kBpbTotalSectors16, 0);
    Put32(r, layout::kBpbTotalSectors32, 0x00012345);
  });
  ASSERT_EQ(run.outcome, Outcome::kHandOver) << OutcomeName(run.outcome);
  EXPECT_EQ(Get32(emu_.ReadMemory(layout::kBootAddress, 512), layout::kBpbTotalSectors32),
            0x00012345u);
}

class BootV4RegisterForm : public BootV4, public testing::WithParamInterface<RegisterFormCase> {};

// Every case ends with the message, even those whose root can be read. What separates them is
// whether a root read was issued at all, which ExpectRootRead checks against the case.
TEST_P(BootV4RegisterForm, ReadsOnlyWhatHasARegisterForm) {
  const RegisterFormCase& c = GetParam();
  std::string image = MakeBootFixedDisk(dir_, Template::kV4);
  RunResult run = Boot(image, kPartitionStart, 0x80, 0x80,
                       [&c](std::vector<std::uint8_t>& r) { PlaceRoot(r, c); });
  ExpectRootRead(run, c);
  ExpectMessageAndReboot(run, kMessage);
}

// The track pair are neighbouring sectors: 63 * 65535 + 62 is the last sector of track 65535, and
// one more makes the quotient 65536. Likewise 63 * 16 * 1024 - 1 is cylinder 1023, head 15, sector
// 63, and the next sector needs cylinder 1024, which ten bits cannot hold. With 64 sectors per
// track, sector 63 counted from 0 becomes number 64, too big for six bits.
INSTANTIATE_TEST_SUITE_P(
    Limits, BootV4RegisterForm,
    testing::Values(
        // The quotient by sectors per track: 65535 fits (cylinder 257 of 255 heads), 65536 not.
        RegisterFormCase{"TrackFits16Bits", {63, 255}, 63u * 65535 + 62, true},
        RegisterFormCase{"TrackOver16Bits", {63, 255}, 63u * 65536, false},
        RegisterFormCase{"Cylinder1023", {63, 16}, 63u * 16 * 1024 - 1, true},
        RegisterFormCase{"CylinderOver1023", {63, 16}, 63u * 16 * 1024, false},
        RegisterFormCase{"SectorOver63", {64, 16}, 63, false}),
    [](const testing::TestParamInfo<RegisterFormCase>& info) { return info.param.name; });

struct FailureCase {
  const char* name;
  bool system_files;
  // Status for a request (index from 0: the reset, the root read, then the loads); 0 serves it.
  std::function<std::uint8_t(const DiskRequest&, int)> fault;
  // May be null, in which case Boot() runs the record as it was read.
  std::function<void(std::vector<std::uint8_t>&)> patch;  // of the record before it runs
  // The expected requests in order, Z for a reset and R for a read; its length tells where the
  // program gave up.
  const char* requests;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class BootV4Failure : public BootV4, public testing::WithParamInterface<FailureCase> {};

// All failures share one message, so the text cannot tell them apart. The request pattern does: it
// shows the step that failed and that nothing was retried or read afterwards.
TEST_P(BootV4Failure, ShowsTheMessageWaitsAndBootsAgain) {
  const FailureCase& c = GetParam();
  std::string image = MakeBootDiskette(dir_, 1440, Template::kV4, c.system_files);
  // Must be set before Boot(), which runs the program to its end.
  emu_.disk_fault = c.fault;
  RunResult run = Boot(image, 0, 0x00, 0x00, c.patch);
  ExpectMessageAndReboot(run, kMessage);
  EXPECT_EQ(run.RequestPattern(), c.requests);
}

// The reset is the first request, so the expected pattern is a lone Z: no read follows a failed
// reset.
std::uint8_t FailReset(const DiskRequest& r, int) {
  return r.is_reset() ? 0x80 : 0;
}
std::uint8_t FailRoot(const DiskRequest&, int index) {
  return index == 1 ? 0x10 : 0;
}
// Index 0 is the reset, 1 the root and 2 to 4 the loads, so this fails the last one. Two sectors
// are already in memory by then, and the program must still not hand over.
std::uint8_t FailThirdLoad(const DiskRequest&, int index) {
  return index == 4 ? 0x10 : 0;
}
// Changes the last of the name's 11 characters, so a comparison that stops early would still find
// the file. The name in the record is altered, not the directory on the diskette.
void OtherFirstName(std::vector<std::uint8_t>& r) {
  r[layout::kV4SystemFile1 + 10] = 'X';
}
// The first file still matches here, so this shows that the second name is compared as well.
void OtherSecondName(std::vector<std::uint8_t>& r) {
  r[layout::kV4SystemFile2] = 'X';
}
void NoSectorsPerTrack(std::vector<std::uint8_t>& r) {
  Put16(r, layout::kBpbSectorsPerTrack, 0);
}
void NoHeads(std::vector<std::uint8_t>& r) {
  Put16(r, layout::kBpbHeads, 0);
}
void NoSectorSize(std::vector<std::uint8_t>& r) {
  Put16(r, layout::kBpbBytesPerSector, 0);
}

// The BPB cases expect Z because the reset comes before the sector arithmetic that the zero value
// stops.
INSTANTIATE_TEST_SUITE_P(
    Failures, BootV4Failure,
    testing::Values(FailureCase{"ResetFails", true, FailReset, nullptr, "Z"},
                    FailureCase{"RootReadFails", true, FailRoot, nullptr, "ZR"},
                    FailureCase{"NoSystemFiles", false, nullptr, nullptr, "ZR"},
                    FailureCase{"FirstNameDiffers", true, nullptr, OtherFirstName, "ZR"},
                    FailureCase{"SecondNameDiffers", true, nullptr, OtherSecondName, "ZR"},
                    FailureCase{"LoadFails", true, FailThirdLoad, nullptr, "ZRRRR"},
                    // A BPB without geometry or sector size: no division by zero, no read.
                    FailureCase{"NoSectorsPerTrack", true, nullptr, NoSectorsPerTrack, "Z"},
                    FailureCase{"NoHeads", true, nullptr, NoHeads, "Z"},
                    FailureCase{"NoSectorSize", true, nullptr, NoSectorSize, "Z"}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
}  // namespace boottest
