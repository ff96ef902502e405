// trawler under faults from outside: a repair whose flush fails, a partition table changed while
// it asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/console/console_device.h"
#include "platform/run/test_hooks.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::Quote;
using testsupport::TempDir;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A repair whose write or flush fails is judged by what the sector holds afterwards: written, the
// repair stands with a line on stderr; not written, the screen's write error.
TEST(TrawlerFaults, AFailedWriteOrFlushIsJudgedByWhatTheSectorHolds) {
  if (testsupport::Run("strace -V").exit_code != 0) GTEST_SKIP() << "no strace";
  for (const testsupport::InjectedWriteFault& c : testsupport::InjectedWriteFaults()) {
    TempDir dir;
    const std::string floppy = testsupport::MakeDiskette(dir, "a.img", 720);
    Plant(floppy, 0, kPlantOffset, SignatureBytes(12));
    const std::vector<std::uint8_t> infected = testsupport::ReadSector(floppy, 0);
    testsupport::CommandResult r = testsupport::Run(
        // --no-undo: the journal's own writes and flushes would meet the faults first.
        testsupport::UnderStrace(c.inject, Quote(testsupport::ProgramPath("trawler")) +
                                               " --no-undo --fda " + Quote(floppy) +
                                               " --keys YC A: </dev/null"));
    EXPECT_EQ(r.exit_code, 0) << c.inject << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "trawler: " + floppy + c.note + "\n")) << r.output;
    EXPECT_EQ(Contains(r.output, "Error writing drive A:"), !c.written) << r.output;
    EXPECT_EQ(testsupport::ReadSector(floppy, 0) != infected, c.written) << c.inject;
  }
}

// A partition table changed (by sfdisk, say) while trawler asks is not put back to the old one:
// the repair's write fails with the screen's write error, and stderr says why.
TEST(TrawlerFaults, APartitionTableChangedWhileItAsksIsNotOverwritten) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  Plant(disk, 0, kPlantOffset, SignatureBytes(12));
  pc::TestHooks hooks;
  bool changed = false;
  hooks.before_key_wait = [&](const pc::host::ConsoleDevice& console) {
    if (changed || !Contains(console.ScreenText(), "(Y/N)")) return;
    changed = true;
    // The partition's type byte, as a new table would give it.
    Plant(disk, 0, 0x1BE + 4, {0x0E});
  };
  const std::vector<std::uint8_t> before = testsupport::ReadSector(disk, 0);
  // The journal is not the point here (its line would stand in stderr).
  pc::RunResult r =
      pc::RunScripted(kTrawlerProgram, {"--no-undo", "--hda", disk, "--keys", "YC", "C:"}, hooks);
  ASSERT_TRUE(changed) << Screen(r);
  std::vector<std::uint8_t> expected = before;
  expected[0x1BE + 4] = 0x0E;
  EXPECT_EQ(testsupport::ReadSector(disk, 0), expected);
  EXPECT_EQ(r.stderr_text, "trawler: " + disk +
                               ": sector 0 changed since the program read it (another disk, or "
                               "another program wrote it); nothing is written\n");
  EXPECT_TRUE(Contains(r.stdout_text, "Error writing drive C:")) << Screen(r);
}

}  // namespace
}  // namespace trawler::testing
