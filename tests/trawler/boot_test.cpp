// Infected disks repaired by trawler boot under QEMU through the records trawler wrote.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/boot/harness/qemu.h"
#include "tests/support/system_file.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::TempDir;

struct BootCase {
  const char* name;
  const char* dos;
  bool fixed;
  unsigned size;  // KB for a diskette, MiB for a fixed disk
  std::vector<std::string> system_files;
};

class RepairedDiskBoots : public ::testing::TestWithParam<BootCase> {};

TEST_P(RepairedDiskBoots, ThroughTrawlersRecords) {
  if (!bootharness::QemuAvailable()) GTEST_SKIP() << "qemu-system-i386 is not installed";
  const BootCase& c = GetParam();
  TempDir dir;
  const std::string image = c.fixed ? testsupport::MakeFixedDisk(dir, "disk.img", c.size)
                                    : testsupport::MakeDiskette(dir, "disk.img", c.size);
  const std::uint64_t boot_lba = c.fixed ? kPartitionLba : 0;
  // The system files, first in the root: the one that starts, then the second one.
  for (const std::string& name : c.system_files) {
    testsupport::MustRun("mcopy -i " + testsupport::Quote(image) + "@@" +
                         std::to_string(boot_lba * 512) + " " +
                         testsupport::Quote(testsupport::SystemFilePath()) + " ::" + name);
  }
  // Infections where each record kind keeps them; the viruses' own code is not needed to show
  // that the repair gives a disk that starts.
  std::string keys = "YC";
  if (c.fixed) {
    Plant(image, 0, kPlantOffset, SignatureBytes(12));
    keys += "YC";
  }
  Plant(image, boot_lba, kPlantOffset, SignatureBytes(7));

  const pc::RunResult r = Trawler(
      {c.fixed ? "--hda" : "--fda", image, "--dos", c.dos, "--keys", keys, c.fixed ? "C:" : "A:"});
  ASSERT_EQ(r.exit_code, 0) << Screen(r);
  ASSERT_NE(r.stdout_text.find("  - Boot record is repaired."), std::string::npos) << Screen(r);
  if (c.fixed) {
    ASSERT_NE(r.stdout_text.find("  # Partition record is repaired."), std::string::npos);
  }
  // A second scan finds nothing.
  const pc::RunResult again =
      Trawler({c.fixed ? "--hda" : "--fda", image, "--dos", c.dos, c.fixed ? "C:" : "A:"});
  EXPECT_NE(again.stdout_text.find("No \"known\" viruses are found."), std::string::npos)
      << Screen(again);

  bootharness::BootOptions options;
  options.image = image;
  options.drive = c.fixed ? bootharness::BootDrive::kFixedDisk : bootharness::BootDrive::kDiskette;
  options.stop_on_debug_text = testsupport::kSystemFileReportEnd;
  const bootharness::BootResult boot = bootharness::Boot(options);
  ASSERT_TRUE(boot.ran) << boot.error;
  ASSERT_TRUE(boot.stopped_on_text) << "debug: " << boot.debug_output << "\nscreen:\n"
                                    << boot.ScreenText() << "\nbios: " << boot.bios_log;
  // The system file was started, and handed the drive it came from.
  EXPECT_EQ(testsupport::ParseSystemFileReport(boot.debug_output)["DX"] & 0xFF,
            c.fixed ? pc::kFirstFixedDisk : pc::kDriveA)
      << boot.debug_output;
}

const std::vector<std::string> kMsDos = {"IO.SYS", "MSDOS.SYS"};
const std::vector<std::string> kIbm = {"IBMBIO.COM", "IBMDOS.COM"};

INSTANTIATE_TEST_SUITE_P(
    Disks, RepairedDiskBoots,
    ::testing::Values(BootCase{"FixedDiskMsDos622", "6.22", true, 16, kMsDos},
                      BootCase{"FixedDiskIbmDos330", "3.30", true, 16, kIbm},
                      BootCase{"FixedDiskMsDos330", "3.30", true, 16, kMsDos},
                      BootCase{"Diskette1440MsDos622", "6.22", false, 1440, kMsDos},
                      BootCase{"Diskette1440IbmDos400", "4.00", false, 1440, kIbm},
                      BootCase{"Diskette720IbmDos330", "3.30", false, 720, kIbm},
                      BootCase{"Diskette360MsDos331", "3.31", false, 360, kMsDos},
                      BootCase{"Diskette1200MsDos500", "5.00", false, 1200, kMsDos}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trawler::testing
