// The lines on stderr that say what trawler's screen, drawn as DOS showed it, leaves unsaid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::TempDir;

TEST(Hints, SayWhatTheScreenDoesNot) {
  TempDir dir;
  const std::string a = testsupport::MakeDiskette(dir, "a.img", 1440);
  const std::string clean = testsupport::MakeFixedDisk(dir, "clean.img", 16);
  const std::string stoned = testsupport::MakeFixedDisk(dir, "stoned.img", 16);
  Plant(stoned, 0, kPlantOffset, SignatureBytes(12));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // expected on stderr; empty: stderr stays empty
  };
  const std::vector<Case> cases{
      {"an empty drive",
       {"A:"},
       "trawler: no image is attached to A:; attach one with --fda IMAGE\n"},
      {"an image named as the drive",
       {a},
       "trawler: '" + a + "' is a file of this host, not a DOS drive: attach it with --fda " + a +
           " (a diskette, then name A:) or --hda " + a + " (a fixed disk, then name C:)\n"},
      // "Scanning Partition Record... OK" is the first disk's record, clean; D:'s disk holds
      // Stoned.
      {"the partition record of another disk",
       {"--hda", clean, "--hdb", stoned, "D:"},
       "trawler: the partition record read is that of fixed disk 80h (--hda " + clean +
           "); D: is on fixed disk 81h (--hdb " + stoned + ")\n"},
      {"a drive with its image", {"--fda", a, "A:"}, ""},
      {"the first fixed disk's own drive", {"--hda", clean, "--hdb", stoned, "C:"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--keys", "NNNN"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const pc::RunResult r = Trawler(args);
    EXPECT_EQ(r.stderr_text, c.line) << c.what;
  }
}

}  // namespace
}  // namespace trawler::testing
