// Superfloppies: a FAT16 or FAT32 volume that fills a removable disk without a partition table
// (a ZIP 100 or LS-120 disk, a memory card), made by mkfs.fat at no diskette's size. The drive
// serves it in A: with its BPB's geometry, DOS gives it the letter, the programs scan it as a
// diskette and trawler repairs it where DOS lets it, and scan-archive takes it for a diskette.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/media/disk_image.h"
#include "platform/host/media/image_format.h"
#include "platform/layout/bpb.h"
#include "scan-archive/worker.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"

namespace formatstest {
namespace {

using testsupport::Quote;
using testsupport::TempDir;

struct Volume {
  const char* name;
  const char* fat;  // mkfs.fat's -F
  unsigned kb;
};
constexpr Volume kZip100{"Zip100Fat16", "16", 100000};
constexpr Volume kLs120{"Ls120Fat32", "32", 120000};

// trawler's rebuilt boot record carries its template's label, DOS400, which fsck.fat compares
// with the root directory's: the volume is made with that label, so that fsck judges the file
// system alone.
std::string MakeSuperfloppy(const TempDir& dir, const Volume& v, bool infected) {
  const std::string path = dir.File(std::string(v.name) + ".img");
  testsupport::MustRun(std::string("mkfs.fat -C -n DOS400 -F ") + v.fat + " " + Quote(path) + " " +
                       std::to_string(v.kb) + " >/dev/null");
  if (infected) {
    trawler::testing::Plant(path, 0, trawler::testing::kPlantOffset,
                            trawler::testing::SignatureBytes(1));
  }
  return path;
}

TEST(Superfloppies, ServedInAWithTheGeometryOfTheirBpb) {
  for (const Volume& v : {kZip100, kLs120}) {
    SCOPED_TRACE(v.name);
    TempDir dir;
    const std::string path = MakeSuperfloppy(dir, v, false);
    const pc::host::ImageProbe probe = pc::host::ProbeImageFile(path);
    EXPECT_EQ(probe.medium, pc::host::ProbedMedium::Diskette) << probe.reason;
    EXPECT_EQ(probe.word(), "raw");
    pc::HostError error;
    std::unique_ptr<pc::host::DiskImage> drive =
        pc::host::DiskImage::Open(path, pc::MediaKind::Diskette, std::nullopt, error);
    ASSERT_NE(drive, nullptr) << error.text;
    const pc::layout::Bpb bpb = pc::layout::ReadBpb(testsupport::ReadSector(path, 0));
    const std::uint32_t per_cylinder = std::uint32_t{bpb.sectors_per_track} * bpb.heads;
    EXPECT_EQ(drive->geometry().sectors, bpb.sectors_per_track);
    EXPECT_EQ(drive->geometry().heads, bpb.heads);
    EXPECT_EQ(drive->geometry().cylinders, (bpb.total() + per_cylinder - 1) / per_cylinder);
    EXPECT_EQ(drive->sector_count(), std::uint64_t{v.kb} * 2);
  }
}

struct TrawlerCase {
  const char* name;
  Volume volume;
  bool infected;
  bool found;        // trawler gets to the boot record and finds the signature
  const char* more;  // options before --fda; HDA names a clean fixed disk
  const char* keys;
  const char* screen;   // a piece of the screen
  const char* stderr_;  // a piece of what trawler says on stderr, or null
  bool repaired;        // the boot record is rebuilt (else the image is unchanged)
};
void PrintTo(const TrawlerCase& c, std::ostream* os) {
  *os << c.name;
}

// mkfs.fat gives a volume without a partition table the media byte of a fixed disk, F8h, as DOS
// then reports it: trawler takes such a drive for a fixed disk and reads the partition record of
// 80h first, so it needs one there (as a PC with a ZIP drive has). DOS before 7.10 knows no FAT32
// parameters, so trawler cannot rebuild that record, and writes nothing; DOS 7.10 refuses the
// classic requests on it, as on a FAT32 partition.
const TrawlerCase kTrawlerCases[] = {
    {"Fat16Clean", kZip100, false, false, "--hda HDA", "N", "No \"known\" viruses are found.",
     nullptr, false},
    {"Fat16Repaired", kZip100, true, true, "--hda HDA", "YC", "  - Boot record is repaired.",
     nullptr, true},
    {"Fat16WithoutAFixedDisk", kZip100, true, false, "", "N", "Error Reading fixed disk.",
     "A: holds a diskette whose boot sector gives media descriptor F8h, a fixed disk's", false},
    {"Fat32Clean", kLs120, false, false, "", "N", "No \"known\" viruses are found.", nullptr,
     false},
    {"Fat32FoundNotRebuilt", kLs120, true, true, "", "YC", "Error writing drive A:", nullptr,
     false},
    {"Fat32UnderDos710", kLs120, true, false, "--dos 7.10", "N", "Error reading boot sector",
     "A: is a FAT32 volume: DOS 7.10 fails the drive parameter block (AH=32h) and the absolute "
     "disk transfers (INT 25h, 26h) on it",
     false},
};

class SuperfloppyTrawler : public testing::TestWithParam<TrawlerCase> {};

TEST_P(SuperfloppyTrawler, ScansAndRepairsAsADiskette) {
  const TrawlerCase& c = GetParam();
  TempDir dir;
  const std::string image = MakeSuperfloppy(dir, c.volume, c.infected);
  const std::vector<std::uint8_t> before = testsupport::ReadFile(image);
  std::string more = c.more;
  if (const std::size_t at = more.find("HDA"); at != std::string::npos) {
    more.replace(at, 3, Quote(testsupport::MakeFixedDisk(dir, "hd.img", 16)));
  }
  const testsupport::CommandResult r = testsupport::Run(
      "cd " + Quote(dir.path().string()) + " && " + Quote(testsupport::ProgramPath("trawler")) +
      " --no-undo " + more + " --fda " + Quote(image) + " --keys " + c.keys + " A: 2>&1");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(c.screen), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("Den Zuk Virus") != std::string::npos, c.found) << r.output;
  if (c.stderr_ != nullptr) {
    EXPECT_NE(r.output.find(std::string("trawler: ") + c.stderr_), std::string::npos) << r.output;
  }
  const std::vector<std::uint8_t> after = testsupport::ReadFile(image);
  if (!c.repaired) {
    EXPECT_EQ(after, before);
  } else {
    ASSERT_EQ(after.size(), before.size());
    const std::vector<std::uint8_t> boot = testsupport::ReadSector(image, 0);
    const std::vector<std::uint8_t> signature = trawler::testing::SignatureBytes(1);
    EXPECT_EQ(std::search(boot.begin(), boot.end(), signature.begin(), signature.end()),
              boot.end());
    // Only the boot record changed, and the file system is whole.
    EXPECT_TRUE(
        std::equal(after.begin() + pc::kSectorSize, after.end(), before.begin() + pc::kSectorSize));
  }
  const testsupport::CommandResult fsck = testsupport::Run("fsck.fat -n " + Quote(image));
  EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
}

INSTANTIATE_TEST_SUITE_P(All, SuperfloppyTrawler, testing::ValuesIn(kTrawlerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// veldon and defuser read the boot sector of A: through the BIOS, whatever its volume.
TEST(Superfloppies, VeldonAndDefuserScanTheBootSectorOfA) {
  const std::pair<const char*, const char*> kPrograms[] = {
      {"veldon", "Tavik  not found in boot sector."},
      {"defuser", "This disk is not infected by R9."}};
  for (const Volume& v : {kZip100, kLs120}) {
    TempDir dir;
    const std::string image = MakeSuperfloppy(dir, v, false);
    for (const auto& [program, says] : kPrograms) {
      SCOPED_TRACE(std::string(v.name) + " " + program);
      const testsupport::CommandResult r = testsupport::Run(
          "cd " + Quote(dir.path().string()) + " && " + Quote(testsupport::ProgramPath(program)) +
          " --read-only --fda " + Quote(image) + " --keys NN A: 2>&1");
      EXPECT_EQ(r.exit_code, 0) << r.output;
      EXPECT_NE(r.output.find(says), std::string::npos) << r.output;
    }
  }
}

// scan-archive takes a superfloppy for a diskette and runs the programs on A:. mkfs.fat gives both
// F8h: trawler reads the absent fixed disk's partition record, and the line rests on the record
// scan's reading of the boot record, clean or infected.
TEST(Superfloppies, ScanArchiveChecksThemAsDiskettes) {
  for (const Volume& v : {kZip100, kLs120}) {
    for (const bool infected : {false, true}) {
      TempDir dir;
      const std::string image = MakeSuperfloppy(dir, v, infected);
      const scan::Json line = scan::CheckImage(image, scan::WorkerOptions{});
      const std::string what = std::string(v.name) + (infected ? " infected" : " clean");
      EXPECT_EQ(line["medium"], "diskette") << what << line.dump();
      EXPECT_EQ(line["format"], "raw") << what << line.dump();
      EXPECT_EQ(line["outcome"], infected ? "infected" : "clean") << what << line.dump();
      EXPECT_EQ(line["error"], nullptr) << what << line.dump();
      ASSERT_EQ(line["reports"].size(), 3u) << what << line.dump();
      for (const scan::Json& run : line["reports"]) {
        const scan::Json& drives = run["report"]["drives"];
        ASSERT_EQ(drives.size(), 1u) << what << run.dump();
        EXPECT_EQ(drives[0]["bios_drive"], 0) << what << run.dump();
        EXPECT_EQ(drives[0]["dos_letters"], scan::Json::array({"A:"})) << what << run.dump();
      }
    }
  }
}

}  // namespace
}  // namespace formatstest
