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

// A fixed disk that DOS gives no drive: the screen says only "Error reading boot sector", and
// stderr says why the disk has none.
TEST(Hints, SayWhyAFixedDiskHasNoDosDrive) {
  TempDir dir;
  // A blank disk of 20 MB, then made into what `how` says by the real tools.
  auto disk = [&](const std::string& name, const std::string& how) {
    const std::string path = dir.File(name);
    const std::string q = testsupport::Quote(path);
    testsupport::MustRun("truncate -s 20M " + q + (how.empty() ? "" : " && " + how + " " + q) +
                         " >/dev/null 2>&1");
    return path;
  };
  const std::string linux_disk =
      disk("linux.img", "printf 'label: dos\\n,10M,83\\n,,82\\n' | sfdisk -q");
  testsupport::MustRun("mkfs.ext4 -q -F -E offset=1048576 " + testsupport::Quote(linux_disk) +
                       " 9M >/dev/null 2>&1");
  const std::string gpt = disk("gpt.img", "printf 'label: gpt\\n,,L\\n' | sfdisk -q");
  const std::string blank = disk("blank.img", "");
  const std::string empty_table = disk("empty.img", "printf 'label: dos\\n' | sfdisk -q");
  const std::string no_table = disk("whole.img", "mkfs.fat -I");
  const std::string clean = testsupport::MakeFixedDisk(dir, "clean.img", 16);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // expected on stderr
  };
  const std::string c = "trawler: C: is no drive of DOS 6.22: fixed disk 80h (--hda ";
  const std::vector<Case> cases{
      {"a Linux disk",
       {"--hda", linux_disk, "C:"},
       c + linux_disk +
           ") holds no FAT partition for DOS to give a letter (its partitions: 83h Linux, 82h "
           "Linux swap)\n"},
      {"a GPT disk",
       {"--hda", gpt, "C:"},
       c + gpt + ") is a GPT disk, which DOS cannot read (its partition record holds EEh GPT)\n"},
      {"a blank disk",
       {"--hda", blank, "C:"},
       c + blank + ") has no partition table (its first sector is all zeros)\n"},
      {"an empty partition table",
       {"--hda", empty_table, "C:"},
       c + empty_table + ") has an empty partition table\n"},
      {"a FAT volume on the whole disk",
       {"--hda", no_table, "C:"},
       c + no_table +
           ") holds a FAT volume without a partition table, as a diskette does; DOS gives a "
           "fixed disk's letters to its partitions only\n"},
      // The Linux disk second: C: is the first disk's, and D: is asked in vain.
      {"a Linux disk beside a DOS disk",
       {"--hda", clean, "--hdb", linux_disk, "D:"},
       "trawler: D: is no drive of DOS 6.22: fixed disk 81h (--hdb " + linux_disk +
           ") holds no FAT partition for DOS to give a letter (its partitions: 83h Linux, 82h "
           "Linux swap)\n"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> args{"--keys", "NNNN"};
    args.insert(args.end(), k.args.begin(), k.args.end());
    const pc::RunResult r = Trawler(args);
    EXPECT_EQ(r.exit_code, 0) << k.what;
    EXPECT_NE(r.stdout_text.find("Scanning Boot Record...\nError reading boot sector\n"),
              std::string::npos)
        << k.what << "\n"
        << Screen(r);
    EXPECT_EQ(r.stderr_text, k.line) << k.what;
  }
}

}  // namespace
}  // namespace trawler::testing
