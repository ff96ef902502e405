// trawler's boot templates booted by QEMU's own BIOS: fixed disks through MasterBootTemplate,
// diskettes straight from their boot record, down to the test's system file or a message.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <sstream>

#include "tests/boot/boot_images.h"
#include "tests/boot/harness/qemu.h"
#include "tests/support/system_file.h"
#include "trawler/boot/templates.h"

namespace boottest {
namespace {

namespace layout = trawler::boot;
using bootharness::BootDrive;
using testsupport::TempDir;

// Boots the image until the system file's end marker turns up in the debug output. Callers look at
// stopped_on_text to tell that the report is complete, since a boot that hangs or fails before the
// marker leaves it false.
bootharness::BootResult BootToSystem(const std::string& image, BootDrive drive) {
  bootharness::BootOptions options;
  options.image = image;
  options.drive = drive;
  options.stop_on_debug_text = testsupport::kSystemFileReportEnd;
  return bootharness::Boot(options);
}

// One image and the state the boot record must hand over. The fields have to agree with one
// another: a fixed disk has its record at kPartitionStart and drive number 80h, a diskette has its
// record at sector 0 and drive number 00h.
struct SystemBootCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;
  BootDrive drive;
  std::uint64_t record_lba;
  Template kind;
  unsigned drive_number;  // what DL must hold at the hand-over
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages;
// without it the parameter would show as raw bytes.
void PrintTo(const SystemBootCase& c, std::ostream* os) {
  *os << c.name;
}

class QemuSystemBoot : public testing::TestWithParam<SystemBootCase> {};

TEST_P(QemuSystemBoot, HandsOverToTheSystemFile) {
  if (!bootharness::QemuAvailable()) GTEST_SKIP() << "qemu-system-i386 is not installed";
  const SystemBootCase& c = GetParam();
  TempDir dir;
  std::string image = c.make(dir);
  // The record is read before the boot, because the expected data start and media byte are derived
  // from what was written to the image, not from constants.
  std::vector<std::uint8_t> record = testsupport::ReadSector(image, c.record_lba);

  bootharness::BootResult boot = BootToSystem(image, c.drive);
  // These two are assertions because the checks below parse the report, and a boot that did not
  // run or broke off would only bury the cause under mismatched registers. The second prints the
  // debug text, the screen and the BIOS log, as any of them may show where the boot got stuck.
  ASSERT_TRUE(boot.ran) << boot.error;
  ASSERT_TRUE(boot.stopped_on_text) << "debug: " << boot.debug_output << "\nscreen:\n"
                                    << boot.ScreenText() << "\nBIOS:\n"
                                    << boot.bios_log;
  // The map is not const because operator[] is used on it; a name that the report lacks reads as
  // 0.
  std::map<std::string, unsigned> regs = testsupport::ParseSystemFileReport(boot.debug_output);
  std::uint32_t data_start = DataStart(record);
  EXPECT_EQ(regs["CS"], layout::kSystemLoadSegment);
  // The drive number is in DL, the low byte of DX, so DH is masked off and left unchecked.
  EXPECT_EQ(regs["DX"] & 0xFF, c.drive_number);
  // The media byte is handed over in CH, the high byte of CX.
  EXPECT_EQ(regs["CX"] >> 8, record[layout::kBpbMedia]);
  // The V4 record passes the first data sector as 32 bits, high word in AX and low word in BX: a
  // start of 12345h would give AX = 1 and BX = 2345h. For V3 just the low word in BX is compared.
  if (c.kind == Template::kV4) {
    EXPECT_EQ(regs["BX"], data_start & 0xFFFF);
    EXPECT_EQ(regs["AX"], data_start >> 16);
    EXPECT_EQ(regs["LOADED"], layout::kV4LoadSectors);
    // On a diskette this must be 00h although the record on the image holds 80h at offset 36, so
    // the value has to come from the running boot program and not from the disk.
    EXPECT_EQ(regs["DRIVE36"], c.drive_number);
    // Interrupt vector 1Eh points to the diskette parameter table. It must lead into the boot
    // record's own copy in memory, at an offset that differs between V3 and V4.
    EXPECT_EQ(regs["1E"], layout::kBootAddress + layout::kV4DiskParams);
  } else {
    EXPECT_EQ(regs["BX"], data_start & 0xFFFF);
    // 4000 bytes take 7 full sectors of 512 bytes (3584) and part of an eighth, so a loader that
    // rounded down would report 7.
    EXPECT_EQ(regs["LOADED"], 8u);  // all of the 4000-byte file
    EXPECT_EQ(regs["1E"], layout::kBootAddress + layout::kV3DiskParams);
  }
}

// The final true puts the system file on the diskette; the empty-diskette message cases pass false
// there. This wrapper and the V3 one keep the table below to the sizes.
std::string DisketteV4(const TempDir& d, unsigned kb) {
  return MakeBootDiskette(d, kb, Template::kV4, true);
}
std::string DisketteV3(const TempDir& d, unsigned kb) {
  return MakeBootDiskette(d, kb, Template::kV3, true);
}

// Both templates are booted from both kinds of drive. Each maker runs inside its test with that
// test's own directory, so no image is shared between cases. The names become part of the test
// names and must therefore be unique and hold just letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Images, QemuSystemBoot,
    testing::Values(
        SystemBootCase{"FixedDiskV4",
                       [](const TempDir& d) { return MakeBootFixedDisk(d, Template::kV4); },
                       BootDrive::kFixedDisk, kPartitionStart, Template::kV4, 0x80},
        SystemBootCase{"FixedDiskV3",
                       [](const TempDir& d) { return MakeBootFixedDisk(d, Template::kV3); },
                       BootDrive::kFixedDisk, kPartitionStart, Template::kV3, 0x80},
        SystemBootCase{"FixedDiskV4IoSys",
                       [](const TempDir& d) { return MakeBootFixedDisk(d, Template::kV4, true); },
                       BootDrive::kFixedDisk, kPartitionStart, Template::kV4, 0x80},
        SystemBootCase{"FixedDiskV3IoSys",
                       [](const TempDir& d) { return MakeBootFixedDisk(d, Template::kV3, true); },
                       BootDrive::kFixedDisk, kPartitionStart, Template::kV3, 0x80},
        // 80h stays at offset 36 of these records: the program boots the drive it started from.
        SystemBootCase{"Diskette1440V4", [](const TempDir& d) { return DisketteV4(d, 1440); },
                       BootDrive::kDiskette, 0, Template::kV4, 0x00},
        SystemBootCase{"Diskette360V4", [](const TempDir& d) { return DisketteV4(d, 360); },
                       BootDrive::kDiskette, 0, Template::kV4, 0x00},
        SystemBootCase{"Diskette1440V3", [](const TempDir& d) { return DisketteV3(d, 1440); },
                       BootDrive::kDiskette, 0, Template::kV3, 0x00},
        // The file runs over the end of a 9-sector track here.
        SystemBootCase{"Diskette360V3", [](const TempDir& d) { return DisketteV3(d, 360); },
                       BootDrive::kDiskette, 0, Template::kV3, 0x00}),
    [](const testing::TestParamInfo<SystemBootCase>& info) { return info.param.name; });

// An image that must end in a message. The same text serves as the stop condition and as the
// expected screen content, so a line break in it has to match a row change on the screen.
struct MessageCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;
  BootDrive drive;
  const char* message;
};
void PrintTo(const MessageCase& c, std::ostream* os) {
  *os << c.name;
}

class QemuMessage : public testing::TestWithParam<MessageCase> {};

TEST_P(QemuMessage, ShowsItsMessage) {
  if (!bootharness::QemuAvailable()) GTEST_SKIP() << "qemu-system-i386 is not installed";
  const MessageCase& c = GetParam();
  TempDir dir;
  bootharness::BootOptions options;
  options.image = c.make(dir);
  options.drive = c.drive;
  // Waiting for the message itself lets the run end as soon as it is on the screen; if it does not
  // come, stopped_on_text stays false and the screen is printed with the failure.
  options.stop_on_screen_text = c.message;
  bootharness::BootResult boot = bootharness::Boot(options);
  ASSERT_TRUE(boot.ran) << boot.error;
  EXPECT_TRUE(boot.stopped_on_text) << boot.ScreenText() << "\nBIOS:\n" << boot.bios_log;
  EXPECT_NE(boot.ScreenText().find(c.message), std::string::npos) << boot.ScreenText();
  // The system file reports through the debug output, so an empty one shows that it was not
  // started before the message appeared.
  EXPECT_EQ(boot.debug_output, "");
}

// Zeroes the partition's first sector, and with it the 55h AAh signature, but leaves the master
// boot record alone. The partition table stays valid with its active entry, so the boot gets as
// far as loading this sector before it fails.
std::string FixedDiskWithoutBootSector(const TempDir& d) {
  std::string image = MakeBootFixedDisk(d, Template::kV4);
  testsupport::WriteSector(image, kPartitionStart, std::vector<std::uint8_t>(512, 0));
  return image;
}

// The fixed disk with the boot indicators of its four partition entries replaced.
std::function<std::string(const TempDir&)> FixedDiskWithIndicators(
    std::array<std::uint8_t, 4> indicators) {
  // The array is captured by value: the returned function is called when the test runs, long after
  // the parameter has gone.
  return [indicators](const TempDir& d) {
    std::string image = MakeBootFixedDisk(d, Template::kV4);
    std::vector<std::uint8_t> mbr = testsupport::ReadSector(image, 0);
    // The boot indicator is the first byte of a 16-byte entry, so the four lie at kPartitionTable
    // + 0, 16, 32 and 48. The rest of the sector is written back as read, which keeps the boot
    // code and the signature working.
    for (std::size_t i = 0; i < 4; ++i) mbr[layout::kPartitionTable + 16 * i] = indicators[i];
    testsupport::WriteSector(image, 0, mbr);
    return image;
  };
}

// The empty diskettes differ in one word, "press" for V4 and "strike" for V3, which shows that the
// right template was written. In the two indicator cases the table is at fault: 80h in entries 1
// and 3 is one active partition too many, and four zeros leave none to boot.
INSTANTIATE_TEST_SUITE_P(
    Images, QemuMessage,
    testing::Values(
        MessageCase{
            "EmptyDisketteV4",
            [](const TempDir& d) { return MakeBootDiskette(d, 1440, Template::kV4, false); },
            BootDrive::kDiskette,
            "Non-System disk or disk error\nReplace and press any key when ready"},
        MessageCase{"EmptyDisketteV3",
                    [](const TempDir& d) { return MakeBootDiskette(d, 360, Template::kV3, false); },
                    BootDrive::kDiskette,
                    "Non-System disk or disk error\nReplace and strike any key when ready"},
        MessageCase{"PartitionWithoutBootSector", FixedDiskWithoutBootSector, BootDrive::kFixedDisk,
                    "Missing operating system"},
        MessageCase{"SecondActivePartition", FixedDiskWithIndicators({0x80, 0x00, 0x80, 0x00}),
                    BootDrive::kFixedDisk, "Invalid partition table"},
        // INT 18h: SeaBIOS has nothing else to boot.
        MessageCase{"NoActivePartition", FixedDiskWithIndicators({0x00, 0x00, 0x00, 0x00}),
                    BootDrive::kFixedDisk, "No bootable device."}),
    [](const testing::TestParamInfo<MessageCase>& info) { return info.param.name; });

TEST(QemuHarness, ReportsAnImageQemuCannotOpen) {
  if (!bootharness::QemuAvailable()) GTEST_SKIP() << "qemu-system-i386 is not installed";
  TempDir dir;
  bootharness::BootOptions options;
  // This is just a path in the fresh directory; no file is created there, so QEMU has nothing to
  // open.
  options.image = dir.File("missing.img");
  options.stop_on_debug_text = testsupport::kSystemFileReportEnd;
  bootharness::BootResult boot = bootharness::Boot(options);
  EXPECT_FALSE(boot.ran);
  // The file name has to be in the error text, so that a failed boot elsewhere can be told from a
  // mere missing message.
  EXPECT_NE(boot.error.find("missing.img"), std::string::npos) << boot.error;
}

}  // namespace
}  // namespace boottest
