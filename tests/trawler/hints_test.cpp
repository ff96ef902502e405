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
  const std::string fat32 = testsupport::MakeFixedDisk(dir, "fat32.img", 48, /*fat32=*/true);
  const std::string f8 = dir.File("f8.img");
  testsupport::MustRun("mkfs.fat -C --invariant -i 12345678 " + testsupport::Quote(f8) +
                       " 160 >/dev/null");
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
      // DOS 7.10 gives the FAT32 partition a letter but refuses the classic requests on it.
      {"a FAT32 volume under DOS 7.10",
       {"--dos", "7.10", "--hda", fat32, "C:"},
       "trawler: C: is a FAT32 volume (fixed disk 80h, --hda " + fat32 +
           "): DOS 7.10 fails the drive parameter block (AH=32h) and the absolute disk transfers "
           "(INT 25h, 26h) on it, as that DOS does where a classic request cannot describe FAT32: "
           "the drive is not taken for a fixed disk, so its partition record is not scanned and "
           "its boot record cannot be read or written\n"},
      // DOS 6.22 gives it none: C: is no drive at all.
      {"a FAT32 volume under DOS 6.22",
       {"--hda", fat32, "C:"},
       "trawler: C: is no drive of DOS 6.22: fixed disk 80h (--hda " + fat32 +
           ") holds FAT32 partitions, which DOS gives letters from 7.10 on (--dos 7.10)\n"},
      // DOS gives a fixed disk's letter to no drive when there is no fixed disk.
      {"a fixed disk's letter without a fixed disk",
       {"--fda", a, "C:"},
       "trawler: no image is attached to fixed disk 80h; attach one with --hda IMAGE\n"},
      {"a later letter without a fixed disk",
       {"E:"},
       "trawler: no image is attached to fixed disk 80h; attach one with --hda IMAGE\n"},
      // mkfs.fat's 160K image carries F8h, the fixed-disk media byte: DOS reports A: so.
      {"a diskette with a fixed disk's media byte",
       {"--fda", f8, "A:"},
       "trawler: no image is attached to fixed disk 80h; attach one with --hda IMAGE\n"
       "trawler: A: holds a diskette whose boot sector gives media descriptor F8h, a fixed "
       "disk's: DOS reports it so, and the partition record read was that of fixed disk 80h (no "
       "image)\n"},
      {"the same beside a fixed disk",
       {"--fda", f8, "--hda", clean, "A:"},
       "trawler: A: holds a diskette whose boot sector gives media descriptor F8h, a fixed "
       "disk's: DOS reports it so, and the partition record read was that of fixed disk 80h "
       "(--hda " +
           clean + ")\n"},
      {"a letter the fixed disk does not have", {"--hda", clean, "D:"}, ""},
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
