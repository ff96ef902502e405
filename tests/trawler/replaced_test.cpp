// A repair names what it replaced: the report's sector writes and the line on stderr name the boot
// program that the record trawler rewrote held, by the catalogue of boot programs, and say when it
// was not of DOS's kind. A syslinux diskette with a virus planted, repaired, no longer boots
// syslinux but the DOS boot record trawler wrote.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/boot/harness/qemu.h"
#include "tests/support/report.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::Quote;
using testsupport::ReportFile;
using testsupport::TempDir;

constexpr int kStoned = 12;
constexpr int kTypo = 13;
// Where a planted signature leaves the code of the record whole, so that the catalogue still
// names the program: on a FAT12 diskette the bytes of the FAT32 BPB, which syslinux leaves unused
// (its code begins after them); in trawler's own record the names of the system files, which the
// rebuild writes; in a master boot record the disk signature.
constexpr std::size_t kSpareBpbBytes = 0x40;
constexpr std::size_t kTrawlerSystemNames = 0x1DB;
constexpr std::size_t kDiskSignature = 440;
// mkfs.fat's boot code ends where a partition table's room begins.
constexpr std::size_t kAfterMkfsFatCode = 450;

constexpr const char* kSyslinuxMbr = "/usr/lib/syslinux/mbr/mbr.bin";

std::string Diskette(const TempDir& dir, bool syslinux) {
  const std::string image = testsupport::MakeDiskette(dir, "a.img", 1440);
  if (syslinux) testsupport::MustRun("syslinux --install " + Quote(image));
  return image;
}

// A fixed disk whose master boot program is `program`'s (syslinux's mbr.bin, install-mbr).
std::string FixedDisk(const TempDir& dir, const std::string& program) {
  const std::string image = testsupport::MakeFixedDisk(dir, "c.img", 16);
  if (program == "syslinux") {
    testsupport::MustRun(std::string("dd if=") + kSyslinuxMbr + " of=" + Quote(image) +
                         " bs=440 count=1 conv=notrunc status=none");
  } else {
    testsupport::MustRun("install-mbr " + Quote(image));
  }
  return image;
}

struct ReplacedCase {
  std::string what;
  std::function<std::string(const TempDir&)> image;  // infected, ready to repair
  bool fixed_disk;
  std::string replaced;  // jq -c of the first sector write's "replaced"
  std::string line;      // on stderr after the image's path; "" for none
};

void PrintTo(const ReplacedCase& c, std::ostream* out) {
  *out << c.what;
}

std::vector<ReplacedCase> Cases() {
  return {
      {"syslinux, Stoned in its spare BPB bytes",
       [](const TempDir& dir) {
         const std::string image = Diskette(dir, true);
         Plant(image, 0, kSpareBpbBytes, SignatureBytes(kStoned));
         return image;
       },
       false,
       R"({"record":"boot","sha256":"c48c074fff2bec5a686daa884ec28b219d15e23d6788f0561582f1b84b40d1e4",)"
       R"("name":"syslinux 6.04 FAT boot record","kind":"known","family":"syslinux","dos":false})",
       "A: (--fda IMAGE): the boot record written replaced syslinux 6.04 FAT boot record, which "
       "is not a DOS boot program: the disk no longer starts it"},
      // A formatter's code starts nothing: the report alone names it.
      {"mkfs.fat's boot code, Stoned after it",
       [](const TempDir& dir) {
         const std::string image = Diskette(dir, false);
         Plant(image, 0, kAfterMkfsFatCode, SignatureBytes(kStoned));
         return image;
       },
       false,
       R"({"record":"boot","sha256":"39240ac8695c077d9a181d51eb534d00edd73f639bb25c2e99bb95220a391e33",)"
       R"("name":"mkfs.fat 4.2 FAT12/16 boot code","kind":"known","family":"fat-table","dos":false})",
       ""},
      // The virus's bytes in the code: the program is unknown, and the report alone gives its hash.
      {"syslinux, Stoned over its code",
       [](const TempDir& dir) {
         const std::string image = Diskette(dir, true);
         Plant(image, 0, kPlantOffset, SignatureBytes(kStoned));
         return image;
       },
       false, "", ""},
      {"trawler's own boot record, infected again",
       [](const TempDir& dir) {
         const std::string image = Diskette(dir, false);
         Plant(image, 0, kPlantOffset, SignatureBytes(kStoned));
         EXPECT_EQ(Trawler({"--no-undo", "--fda", image, "--keys", "YC", "A:"}).exit_code, 0);
         Plant(image, 0, kTrawlerSystemNames, SignatureBytes(kStoned));
         return image;
       },
       false, "",
       "A: (--fda IMAGE): the boot record written replaced trawler boot record for DOS "
       "4.00 and later"},
      {"syslinux's MBR, Typo in its disk signature",
       [](const TempDir& dir) {
         const std::string image = FixedDisk(dir, "syslinux");
         Plant(image, 0, kDiskSignature, SignatureBytes(kTypo));
         return image;
       },
       true, "",
       "fixed disk 80h (--hda IMAGE): the partition record written replaced syslinux 6.04 MBR"},
      {"install-mbr, Typo in its disk signature",
       [](const TempDir& dir) {
         const std::string image = FixedDisk(dir, "install-mbr");
         Plant(image, 0, kDiskSignature, SignatureBytes(kTypo));
         return image;
       },
       true, "",
       "fixed disk 80h (--hda IMAGE): the partition record written replaced install-mbr 1.2.1, "
       "which is not a DOS master boot program: the disk no longer starts it"},
  };
}

class Replaced : public ::testing::TestWithParam<ReplacedCase> {
 protected:
  TempDir dir;
};

TEST_P(Replaced, TheRepairNamesWhatItReplaced) {
  const ReplacedCase& c = GetParam();
  const std::string image = c.image(dir);
  const std::string report = dir.File("report.json");
  // No undo journal: its line on stderr would stand before the one looked at.
  const pc::RunResult r = Trawler({"--no-undo", c.fixed_disk ? "--hda" : "--fda", image, "--report",
                                   report, "--keys", "YC", c.fixed_disk ? "C:" : "A:"});
  ASSERT_EQ(r.exit_code, 0) << Screen(r);
  const ReportFile file(report);
  ASSERT_EQ(file.Query(".outcome"), "repaired") << Screen(r);
  // The one write, to the record, and what it held before.
  ASSERT_EQ(file.Query(".writes.sectors | length"), "1");
  const std::string replaced = file.Json(".writes.sectors[0].replaced");
  if (!c.replaced.empty()) {
    EXPECT_EQ(replaced, c.replaced);
  }
  EXPECT_EQ(file.Query(".writes.sectors[0].replaced.record"), c.fixed_disk ? "partition" : "boot");
  EXPECT_EQ(file.Query(".writes.sectors[0].replaced.sha256 | length"), "64");
  if (c.replaced.empty() && c.line.empty()) {
    EXPECT_EQ(file.Query(".writes.sectors[0].replaced.kind"), "unknown");
    EXPECT_EQ(file.Query(".writes.sectors[0].replaced.name"), "null");
  }
  if (c.line.empty()) {
    EXPECT_EQ(r.stderr_text, "");
  } else {
    std::string line = c.line;
    line.replace(line.find("IMAGE"), 5, image);
    EXPECT_EQ(r.stderr_text, "trawler: " + line + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Records, Replaced, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return testsupport::CaseName(info.param.what); });

// A write that did not happen replaced nothing: --read-only leaves every write's "replaced" null.
TEST(ReplacedRecords, AWriteThatFailedReplacedNothing) {
  TempDir dir;
  const std::string image = Diskette(dir, true);
  Plant(image, 0, kSpareBpbBytes, SignatureBytes(kStoned));
  const std::string report = dir.File("report.json");
  const pc::RunResult r =
      Trawler({"--read-only", "--fda", image, "--report", report, "--keys", "YC", "A:"});
  const ReportFile file(report);
  EXPECT_EQ(file.Json("[.writes.sectors[] | .replaced]"), "[null]") << Screen(r);
  EXPECT_EQ(r.stderr_text, "");
}

// The syslinux diskette boots syslinux on a real PC BIOS; repaired, it boots trawler's DOS boot
// record, which finds no system files on it.
TEST(ReplacedRecords, TheRepairedSyslinuxDisketteBootsDosInstead) {
  if (!bootharness::QemuAvailable()) GTEST_SKIP() << "qemu-system-i386 is not installed";
  TempDir dir;
  const std::string image = Diskette(dir, true);
  Plant(image, 0, kSpareBpbBytes, SignatureBytes(kStoned));
  const auto boot = [&](const std::string& text) {
    bootharness::BootOptions options;
    options.image = image;
    options.drive = bootharness::BootDrive::kDiskette;
    options.stop_on_screen_text = text;
    const bootharness::BootResult result = bootharness::Boot(options);
    ASSERT_TRUE(result.ran) << result.error;
    EXPECT_TRUE(result.stopped_on_text) << text << " not on the screen:\n" << result.ScreenText();
  };
  boot("SYSLINUX 6.04");
  ASSERT_EQ(Trawler({"--no-undo", "--fda", image, "--keys", "YC", "A:"}).exit_code, 0);
  boot("Non-System disk or disk error");
}

}  // namespace
}  // namespace trawler::testing
