// Diskettes whose whole boot sector a virus overwrote: the record trawler rebuilds carries the
// parameters of the format the diskette really has, so its files read back and it still boots.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/layout/diskette_formats.h"
#include "tests/boot/harness/qemu.h"
#include "tests/support/system_file.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using pc::layout::DisketteFormat;
using testsupport::Quote;
using testsupport::TempDir;

// The sector the way Stoned-like infections leave it: nothing of the old record, not even its
// BPB, only the virus, its signature and the boot signature.
void DestroyBootSector(const std::string& image) {
  std::vector<std::uint8_t> sector(512, 0xF6);
  const std::vector<std::uint8_t> stoned = SignatureBytes(12);
  std::copy(stoned.begin(), stoned.end(), sector.begin() + 100);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  testsupport::WriteSector(image, 0, sector);
}

// What stdout of a shell command printed.
std::string Output(const std::string& command) {
  std::string out;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// A file that spans many clusters, so that any other cluster size or root size reads it wrong.
std::string MakeContent(const TempDir& dir, std::size_t bytes) {
  std::string text;
  for (std::size_t i = 0; text.size() < bytes; ++i) text += "line " + std::to_string(i) + "\n";
  text.resize(bytes);
  const std::string path = dir.File("big.txt");
  testsupport::WriteFile(path, std::vector<std::uint8_t>(text.begin(), text.end()));
  return path;
}

class DestroyedBootSector : public ::testing::TestWithParam<DisketteFormat> {};

TEST_P(DestroyedBootSector, RepairKeepsTheFilesReadable) {
  const DisketteFormat& f = GetParam();
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MustRun("mformat -C -f " + std::to_string(f.kilobytes) + " -i " + Quote(image) +
                       " ::");
  const std::string content = MakeContent(dir, f.kilobytes * 1024 / 3);
  testsupport::MustRun("mcopy -i " + Quote(image) + " " + Quote(content) + " ::BIG.TXT");
  DestroyBootSector(image);

  const pc::RunResult r = Trawler({"--fda", image, "--keys", "YC", "A:"});
  ASSERT_NE(r.stdout_text.find("  - Boot record is repaired."), std::string::npos) << Screen(r);
  EXPECT_EQ(Output("mtype -i " + Quote(image) + " ::BIG.TXT"), Output("cat " + Quote(content)))
      << f.name;
  EXPECT_NE(Output("mdir -i " + Quote(image) + " ::").find("BIG"), std::string::npos) << f.name;
  // The rebuilt BPB is the format's own.
  const std::vector<std::uint8_t> boot = testsupport::ReadSector(image, 0);
  EXPECT_EQ(pc::layout::ReadBpb(boot).total(), f.total_sectors());
  EXPECT_EQ(boot[pc::layout::kBpbMedia], f.media);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, DestroyedBootSector,
                         ::testing::ValuesIn(pc::layout::kDisketteFormats), [](const auto& info) {
                           std::string name(info.param.name);
                           for (char& c : name) {
                             if (c == '.') c = '_';
                           }
                           return "Diskette" + name;
                         });

// A dump cut short, whose boot sector is gone too, has nothing to tell its format by: it is refused
// with a word on how to give the format, and scanned and repaired once it is given.
TEST(TruncatedDump, TakesTheFormatGivenByHand) {
  TempDir dir;
  const std::string image = dir.File("dump.img");
  testsupport::MustRun("mformat -C -f 1440 -i " + Quote(image) + " ::");
  const std::string content = MakeContent(dir, 20000);
  testsupport::MustRun("mcopy -i " + Quote(image) + " " + Quote(content) + " ::BIG.TXT");
  DestroyBootSector(image);
  testsupport::MustRun("truncate -s 1400K " + Quote(image));

  const pc::RunResult refused = Trawler({"--fda", image, "--keys", "YC", "A:"});
  EXPECT_EQ(refused.exit_code, pc::kExitCannotOpen);
  EXPECT_NE(refused.stderr_text.find("give its format with --fda-format or --fdb-format SIZE"),
            std::string::npos)
      << refused.stderr_text;

  const pc::RunResult r = Trawler({"--fda", image, "--fda-format", "1440", "--keys", "YC", "A:"});
  ASSERT_NE(r.stdout_text.find("  - Boot record is repaired."), std::string::npos) << Screen(r);
  EXPECT_EQ(Output("mtype -i " + Quote(image) + " ::BIG.TXT"), Output("cat " + Quote(content)));
}

// F0h names both 1.44M and 2.88M: a 2.88M system diskette whose boot sector was destroyed boots
// through the rebuilt record.
TEST(DestroyedBootSectorBoots, SystemDiskette2880) {
  if (!bootharness::QemuAvailable()) GTEST_SKIP() << "qemu-system-i386 is not installed";
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MustRun("mformat -C -f 2880 -i " + Quote(image) + " ::");
  for (const char* name : {"IO.SYS", "MSDOS.SYS"}) {
    testsupport::MustRun("mcopy -i " + Quote(image) + " " + Quote(testsupport::SystemFilePath()) +
                         " ::" + name);
  }
  DestroyBootSector(image);
  const pc::RunResult r = Trawler({"--fda", image, "--keys", "YC", "A:"});
  ASSERT_NE(r.stdout_text.find("  - Boot record is repaired."), std::string::npos) << Screen(r);

  bootharness::BootOptions options;
  options.image = image;
  options.drive = bootharness::BootDrive::kDiskette;
  options.stop_on_debug_text = testsupport::kSystemFileReportEnd;
  const bootharness::BootResult boot = bootharness::Boot(options);
  ASSERT_TRUE(boot.ran) << boot.error;
  EXPECT_TRUE(boot.stopped_on_text) << "debug: " << boot.debug_output << "\nscreen:\n"
                                    << boot.ScreenText() << "\nbios: " << boot.bios_log;
}

}  // namespace
}  // namespace trawler::testing
