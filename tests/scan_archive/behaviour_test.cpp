// What the record scan tells of a record's code by running it (the record's `behaviour`): the
// inert fixtures of tests/bootcode as the boot records of real images, run from the worker's line;
// known code not run, --no-profile running nothing, and the closing table naming the records that
// stayed resident.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "scan-archive/options.h"
#include "scan-archive/summary.h"
#include "scan-archive/worker.h"
#include "tests/support/images.h"

namespace scan {
namespace {

using testsupport::TempDir;

// An inert fixture of the profile tests, assembled at build time (tests/bootcode/CMakeLists.txt).
std::vector<std::uint8_t> Fixture(const std::string& name) {
  const std::string text =
      testsupport::ReadText(std::string(PROFILE_FIXTURE_DIR) + "/profile_" + name + ".bin");
  EXPECT_EQ(text.size(), pc::kSectorSize) << name;
  return {text.begin(), text.end()};
}

// The bytes of a partition record past its code: the disk's signature, the table and the boot
// signature, which a partition record's fixture leaves as they were.
constexpr std::size_t kPartitionRecordCode = 0x1B8;

// An image of mkfs.fat's (a fixed disk of sfdisk's) with the fixture `fixture` in sector `lba`
// ("" leaves their code).
struct Image {
  std::string name;
  bool fixed_disk = false;
  std::string fixture;
  std::uint64_t lba = 0;

  std::string Make(const TempDir& dir) const {
    const std::string path = fixed_disk ? testsupport::MakeFixedDisk(dir, name, 16)
                                        : testsupport::MakeDiskette(dir, name, 1440);
    if (fixture.empty()) return path;
    std::vector<std::uint8_t> sector = Fixture(fixture);
    if (fixed_disk && lba == 0) {
      const std::vector<std::uint8_t> table = testsupport::ReadSector(path, 0);
      std::copy(table.begin() + kPartitionRecordCode, table.end(),
                sector.begin() + kPartitionRecordCode);
    }
    testsupport::WriteSector(path, lba, sector);
    return path;
  }
};

class Behaviour : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = dir.File("scratch");
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    ASSERT_EQ(::setenv("TMPDIR", scratch.c_str(), 1), 0);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // The line of `image`, with the profile or without.
  static Json Check(const std::string& image, bool profile) {
    WorkerOptions options;
    options.profile = profile;
    return CheckImage(image, options);
  }

  TempDir dir;
  std::string scratch;
};

// "KIND at LBA" of each record with a behaviour, and that behaviour.
std::vector<std::pair<std::string, Json>> Behaviours(const Json& line) {
  std::vector<std::pair<std::string, Json>> out;
  for (const Json& r : line["records"]) {
    EXPECT_TRUE(r.contains("behaviour")) << r.dump();
    if (r["behaviour"].is_null()) continue;
    out.emplace_back(r["kind"].get<std::string>() + " at " + r["lba"].dump(), r["behaviour"]);
  }
  return out;
}

TEST_F(Behaviour, UnknownCodeIsRunAndKnownCodeIsNot) {
  struct Case {
    Image image;
    std::string ran;  // "KIND at LBA" of the one record run; "": none
    bool resident = false;
    std::string text;  // a part of what it printed
    std::string end;
    std::string call;  // a part of one of its BIOS calls
    std::uint64_t writes = 0;
  };
  const std::vector<Case> cases = {
      {{"resident.img", false, "stays_resident", 0}, "boot-record at 0", true, "", "int19", "", 0},
      {{"prints.img", false, "prints_and_waits", 0},
       "boot-record at 0",
       false,
       "Press a key",
       "key-wait",
       "INT 16h AH=00h",
       0},
      {{"resident-disk.img", true, "stays_resident", testsupport::kFixedDiskPartitionStart},
       "boot-record at 63",
       true,
       "",
       "int19",
       "INT 19h",
       0},
      // Short code, which the catalogue finds in a partition record's program area (on a
      // diskette's boot sector, past the BPB, that area would be all zeros: empty).
      {{"loads.img", true, "loads_sector2", 0},
       "partition-record at 0",
       false,
       "",
       "hand-over",
       "INT 13h AH=02h: read 1 sector at C/H/S 0/0/2 (LBA 1) of drive 80h",
       0},
      {{"writes.img", true, "writes_sector", 0},
       "partition-record at 0",
       false,
       "",
       "int19",
       "C/H/S 0/0/3",
       1},
      {{"clean.img", false, "", 0}, "", false, "", "", "", 0},
      {{"clean-disk.img", true, "", 0}, "", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image.name);
    const std::string image = c.image.Make(dir);
    const Json line = Check(image, true);
    const std::vector<std::pair<std::string, Json>> ran = Behaviours(line);
    if (c.ran.empty()) {
      EXPECT_TRUE(ran.empty()) << line["records"].dump(1);
      continue;
    }
    ASSERT_EQ(ran.size(), 1u) << line["records"].dump(1);
    EXPECT_EQ(ran[0].first, c.ran);
    const Json& b = ran[0].second;
    EXPECT_EQ(b["resident"], c.resident) << b.dump(1);
    EXPECT_EQ(b["end"], c.end) << b.dump(1);
    EXPECT_NE(b["text"].get<std::string>().find(c.text), std::string::npos) << b.dump(1);
    EXPECT_GT(b["instructions"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(b["bios_call_count"].get<std::size_t>(), b["bios_calls"].size()) << b.dump(1);
    EXPECT_NE(b["bios_calls"].dump().find(c.call), std::string::npos) << b.dump(1);
    EXPECT_EQ(b["disk_write_count"], c.writes) << b.dump(1);
    EXPECT_EQ(b["disk_writes"].size(), c.writes) << b.dump(1);
    if (c.resident) {
      // 1 KB taken from the top, INT 13h pointed into it, and the record copied there.
      EXPECT_EQ(b["base_memory_end_kb"].get<int>() + 1, b["base_memory_start_kb"].get<int>());
      ASSERT_FALSE(b["vectors"].empty()) << b.dump(1);
      EXPECT_EQ(b["vectors"][0]["number"], 0x13);
      EXPECT_EQ(b["vectors"][0]["target"], "taken-memory");
      EXPECT_FALSE(b["copies"].empty()) << b.dump(1);
    }
    // Advice, not a verdict: the outcome is what it is without it, and the rest of the line too.
    Json without = Check(image, false);
    EXPECT_TRUE(Behaviours(without).empty()) << without["records"].dump(1);
    Json with = line;
    for (Json& r : with["records"]) r["behaviour"] = nullptr;
    EXPECT_EQ(with["outcome"], without["outcome"]);
    EXPECT_EQ(with["records"], without["records"]);
  }
}

TEST_F(Behaviour, TheClosingTableListsTheResidentRecordsThenHowManyMore) {
  const Json resident = Check(Image{"resident.img", false, "stays_resident", 0}.Make(dir), true);
  const Json prints = Check(Image{"prints.img", false, "prints_and_waits", 0}.Make(dir), true);
  Summary one;
  for (const Json& line : {resident, prints}) {
    ImageRow row;
    ASSERT_TRUE(RowOf(line, row));
    one.Add(row);
  }
  std::ostringstream table;
  one.WriteTable(table, 1.0);
  EXPECT_NE(table.str().find("\nResident (the code stayed in memory when run; advice):\n  " +
                             dir.File("resident.img") + ": boot-record at sector 0\n"),
            std::string::npos)
      << table.str();
  // The record that did not stay is not among them (the unknown programs below name it).
  const std::string listed = table.str().substr(table.str().find("\nResident"));
  EXPECT_EQ(listed.substr(0, listed.find("\n\n", 1)).find("prints.img"), std::string::npos)
      << table.str();

  Summary many;
  for (int i = 0; i < 23; ++i) {
    Json line = resident;
    line["path"] = "disk" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".img";
    ImageRow row;
    ASSERT_TRUE(RowOf(line, row));
    many.Add(row);
  }
  std::ostringstream long_table;
  many.WriteTable(long_table, 1.0);
  const std::string text = long_table.str();
  EXPECT_NE(text.find("  disk19.img: boot-record at sector 0\n  ... and 3 more\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("disk20.img"), std::string::npos) << text;
  // Not run: nothing listed.
  Summary none;
  ImageRow row;
  ASSERT_TRUE(RowOf(Check(dir.File("resident.img"), false), row));
  none.Add(row);
  std::ostringstream quiet;
  none.WriteTable(quiet, 1.0);
  EXPECT_EQ(quiet.str().find("Resident"), std::string::npos) << quiet.str();
}

TEST(BehaviourOptions, NoProfileTurnsItOffForTheRunAndItsWorkers) {
  ArchiveCommand command;
  ASSERT_FALSE(ParseArchiveCommandLine({"--no-prof", "a.img"}, command));
  EXPECT_FALSE(command.run.profile);
  ArchiveCommand plain;
  ASSERT_FALSE(ParseArchiveCommandLine({"a.img"}, plain));
  EXPECT_TRUE(plain.run.profile);
  WorkerCommand worker;
  ASSERT_FALSE(ParseWorkerCommandLine({"--no-profile", "--", "a.img"}, worker));
  EXPECT_FALSE(worker.options.profile);
  EXPECT_TRUE(WorkerCommand{}.options.profile);
}

}  // namespace
}  // namespace scan
