// The record scan in the worker's line, with the real programs run over real images: what DOS 6.22
// gives no letter is still read, an infection there makes the image infected with a note on why
// the programs missed it, and what the record scan cannot read makes it not-checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/layout/gpt.h"
#include "platform/layout/partition_table.h"
#include "scan-archive/worker.h"
#include "tests/scan_archive/disks.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"
#include "tests/veldon/infect.h"

namespace scan {
namespace {

using namespace scan_test;
using testsupport::TempDir;
using trawler::testing::kPlantOffset;
using trawler::testing::Plant;
using trawler::testing::SignatureBytes;

// trawler's twelfth virus, a boot virus of diskettes and of the partition records of fixed disks.
const std::string kStoned(trawler::VirusTable[11].Name.view());
constexpr int kStonedNumber = 12;

// Writes the 32-bit `value` at `at` of sector `lba` of the image.
void Patch32(const std::string& image, std::uint64_t lba, std::size_t at, std::uint32_t value) {
  std::vector<std::uint8_t> sector = testsupport::ReadSector(image, lba);
  pc::Put32(sector, at, value);
  testsupport::WriteSector(image, lba, sector);
}

struct Case {
  std::string what;
  std::function<std::string(const TempDir&)> image;
  std::string outcome;
  std::vector<std::string> found;  // "KIND at LBA: VIRUS by RECOGNISER"
  std::string note;                // a part of one of the notes
  std::string error;               // a part of one of the errors
};

std::string Infected(const TempDir& dir, const std::string& name, std::uint64_t lba) {
  const std::string path = MixedDisk(dir, name);
  Plant(path, lba, kPlantOffset, SignatureBytes(kStonedNumber));
  return path;
}

std::vector<Case> Cases() {
  const std::string stoned = ": " + kStoned + " by trawler";
  std::vector<Case> cases{
      {"FAT16, ext4 and FAT32, clean",
       [](const TempDir& dir) { return MixedDisk(dir, "clean.img"); },
       "clean",
       {},
       "",
       ""},
      {"Stoned in the FAT32 partition's boot record, which DOS 6.22 gives no letter",
       [](const TempDir& dir) { return Infected(dir, "fat32.img", kMixedFat32); },
       "infected",
       {"boot-record at 36864" + stoned},
       "trawler C: did not read partition 3: DOS 6.22 gives FAT32 no letter",
       ""},
      {"Stoned in the FAT32 volume's backup boot record",
       [](const TempDir& dir) { return Infected(dir, "backup.img", kMixedFat32 + 6); },
       "infected",
       {"backup-boot-record at 36870" + stoned},
       "trawler reads only the partition record and the boot records of DOS drives, not the "
       "backup boot record of partition 3 (sector 36870)",
       ""},
      {"Stoned in the ext4 partition's first sector",
       [](const TempDir& dir) { return Infected(dir, "ext4.img", kMixedExt4); },
       "infected",
       {"boot-record at 18432" + stoned},
       "trawler C: did not read partition 2: DOS 6.22 gives a partition of type 83h no letter",
       ""},
      {"the partition record Stoned keeps in track 0",
       [](const TempDir& dir) { return Infected(dir, "track0.img", 6); },
       "infected",
       {"track0 at 6" + stoned},
       "not track 0's sector 6",
       ""},
      {"Stoned in C:, which trawler reads too",
       [](const TempDir& dir) { return Infected(dir, "c.img", kMixedFat16); },
       "infected",
       {"boot-record at 2048" + stoned},
       "",
       ""},
      {"an extended chain that loops",
       [](const TempDir& dir) {
         const std::string path = NewDisk(dir, "loop.img");
         Sfdisk(path,
                "label: dos\\nstart=2048, size=8032, type=6\\nstart=10240, size=120800, "
                "type=5\\nstart=12288, size=4096, type=83\\nstart=18432, size=4096, type=83\\n");
         testsupport::SetPartitionChs(path, 16, 63);
         // The second extended record links back to the first.
         namespace layout = pc::layout;
         const std::size_t link = layout::kPartitionTable + layout::kPartitionEntrySize;
         std::vector<std::uint8_t> ebr = testsupport::ReadSector(path, 16384);
         ebr[link + layout::kPartitionType] = layout::kPartitionTypeExtended;
         pc::Put32(ebr, link + layout::kPartitionStartLba, 0);
         pc::Put32(ebr, link + layout::kPartitionSectorCount, 6144);
         testsupport::WriteSector(path, 16384, ebr);
         return path;
       },
       "not-checked",
       {},
       "",
       "record scan: the extended record sector 10240 of partition 2 was not checked: the "
       "extended record at sector 16384 links back to sector 10240, already read: the chain "
       "loops"},
      {"a GPT claiming 2^31 entries",
       [](const TempDir& dir) {
         const std::string path = NewDisk(dir, "gpt.img");
         Sfdisk(path,
                "label: gpt\\nstart=2048, size=8192, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n");
         Patch32(path, pc::layout::kGptHeaderLba, pc::layout::kGptEntryCount, 0x80000000u);
         return path;
       },
       "not-checked",
       {},
       "",
       "the GPT claims 2147483648 entries"},
  };
  // Containers, read through the media layer that serves them to the programs' drives: with the
  // geometry the container records (Tavik's hidden block is found by it).
  for (const auto& [word, dsktrans, extension] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"ImageDisk", "imd", "imd"},
                                                                      {"CopyQM", "qm", "cqm"},
                                                                      {"CFI", "cfi", "cfi"},
                                                                      {"gzip", "", "img.gz"}}) {
    const auto container = [dsktrans, extension](
                               const TempDir& dir, const std::string& name,
                               const std::function<void(const std::string&)>& infect) {
      const std::string raw = testsupport::MakeDiskette(dir, name + ".img", 720);
      infect(raw);
      const std::string out = dir.File(name + "." + extension);
      testsupport::MustRun(
          dsktrans.empty()
              ? "gzip -c " + testsupport::Quote(raw) + " > " + testsupport::Quote(out)
              : "dsktrans -itype raw -otype " + dsktrans + " " + testsupport::Quote(raw) + " " +
                    testsupport::Quote(out) + " >/dev/null");
      return out;
    };
    cases.push_back({"a clean diskette in " + word,
                     [container, word](const TempDir& dir) {
                       return container(dir, "clean " + word, [](const std::string&) {});
                     },
                     "clean",
                     {},
                     "",
                     ""});
    cases.push_back({"Stoned and Tavik on a diskette in " + word,
                     [container, word](const TempDir& dir) {
                       return container(dir, "infected " + word, [](const std::string& raw) {
                         veldon_test::Infect(raw, raw, {2, 9}, {79, 1, 8}, pc::kDriveA);
                         Plant(raw, 0, kPlantOffset, SignatureBytes(kStonedNumber));
                       });
                     },
                     "infected",
                     {"boot-record at 0" + stoned, "boot-record at 0: Tavik by veldon"},
                     "",
                     ""});
  }
  // mkfs.fat's own 160K, 180K and 320K diskettes carry F8h, a fixed disk's media byte: trawler
  // reads the partition record of a fixed disk that is not there, and the line rests on the
  // record scan's reading of the boot sector with trawler's recogniser.
  for (const unsigned kb : {160u, 180u, 320u}) {
    const std::string size = std::to_string(kb) + "K";
    cases.push_back({size + " diskette of media byte F8h, clean",
                     [kb](const TempDir& dir) { return F8Diskette(dir, kb); },
                     "clean",
                     {},
                     "trawler A: read the partition record of fixed disk 80h, which there is not",
                     ""});
    cases.push_back(
        {size + " diskette of media byte F8h with Stoned in its boot sector",
         [kb](const TempDir& dir) {
           const std::string path = F8Diskette(dir, kb, std::to_string(kb) + "k infected.img");
           Plant(path, 0, kPlantOffset, SignatureBytes(kStonedNumber));
           return path;
         },
         "infected",
         {"boot-record at 0" + stoned},
         "trawler A: did not check the boot sector: its media byte F8h is a fixed disk's",
         ""});
  }
  return cases;
}

class RecordScan : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = dir.File("scratch");
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    ASSERT_EQ(::setenv("TMPDIR", scratch.c_str(), 1), 0);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  TempDir dir;
  std::string scratch;
};

TEST_F(RecordScan, TheLineTellsWhatEveryRecordHoldsAndWhyTheProgramsMissedIt) {
  for (const Case& c : Cases()) {
    const std::string image = c.image(dir);
    const Json line = CheckImage(image, WorkerOptions{});
    EXPECT_EQ(line["outcome"], c.outcome) << c.what << "\n" << line["errors"].dump(1);
    std::vector<std::string> found;
    bool all_checked = true;
    for (const Json& r : line["records"]) {
      all_checked = all_checked && r["checked"] == true;
      EXPECT_EQ(r["why_not"].is_null(), r["checked"] == true) << c.what << ": " << r.dump();
      for (const Json& f : r["findings"]) {
        found.push_back(r["kind"].get<std::string>() + " at " + r["lba"].dump() + ": " +
                        f["virus"].get<std::string>() + " by " +
                        f["recogniser"].get<std::string>());
      }
    }
    EXPECT_FALSE(line["records"].empty()) << c.what;
    EXPECT_EQ(found, c.found) << c.what;
    EXPECT_TRUE(c.outcome != "clean" || all_checked) << c.what;
    const std::string notes = line["notes"].dump();
    if (c.note.empty()) {
      EXPECT_EQ(line["notes"], Json::array()) << c.what;
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << c.what << "\n" << notes;
    }
    if (!c.error.empty()) {
      EXPECT_NE(line["errors"].dump().find(c.error), std::string::npos) << c.what << "\n"
                                                                        << line["errors"].dump(1);
    }
  }
}

}  // namespace
}  // namespace scan
