// What the record scan tells of a record's code by running it (the record's `behaviour`): the
// inert fixtures of tests/bootcode as the boot records of real images, run from the worker's line;
// known code not run, --no-profile running nothing, and the closing table naming the records that
// stayed resident.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "scan-archive/identify.h"
#include "scan-archive/merge.h"
#include "scan-archive/options.h"
#include "scan-archive/summary.h"
#include "scan-archive/worker.h"
#include "tests/scan_archive/disks.h"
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

// What is run is what the record scan named unknown: code an archivist's own catalogue names is
// known, and is not run.
TEST_F(Behaviour, CodeTheUsersCatalogueNamesIsNotRun) {
  const std::string image = Image{"named.img", false, "stays_resident", 0}.Make(dir);
  const Json unknown = Check(image, true);
  ASSERT_EQ(Behaviours(unknown).size(), 1u) << unknown["records"].dump(1);
  const Json& code = unknown["records"][0]["boot_code"];
  ASSERT_EQ(code["kind"], "unknown") << code.dump();
  const std::string catalogue = dir.File("mine.txt");
  std::ofstream(catalogue) << code["sha256"].get<std::string>() << "\t"
                           << code["family"].get<std::string>() << "\tthe attic's loader\n";
  std::string error;
  const auto identity = RecordIdentity::Load({catalogue}, {}, error);
  ASSERT_NE(identity, nullptr) << error;
  WorkerOptions options;
  options.identity = identity.get();
  const Json named = CheckImage(image, options);
  EXPECT_EQ(named["records"][0]["boot_code"]["name"], "the attic's loader");
  EXPECT_TRUE(Behaviours(named).empty()) << named["records"].dump(1);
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

// A GPT of 70 partitions, each first sector resident code of its own (a byte of its padding told
// apart), the last the same as the first: one run for the two alike, and 64 runs at most.
TEST_F(Behaviour, RecordsAlikeShareARunAndAnImageGetsAtMost64) {
  const std::string path = scan_test::NewDisk(dir, "many.img");
  constexpr int kPartitions = 70;
  std::string script = "label: gpt\\n";
  for (int i = 0; i < kPartitions; ++i) {
    script += "start=" + std::to_string(2048 + 8 * i) +
              ", size=8, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n";
  }
  scan_test::Sfdisk(path, script);
  constexpr std::size_t kPadding = 0x1F0;  // zeros in the fixture, before the boot signature
  for (int i = 0; i < kPartitions; ++i) {
    std::vector<std::uint8_t> sector = Fixture("stays_resident");
    ASSERT_EQ(sector[kPadding], 0);
    sector[kPadding] = static_cast<std::uint8_t>(i == kPartitions - 1 ? 1 : i + 1);
    testsupport::WriteSector(path, 2048 + 8 * i, sector);
  }
  const Json line = Check(path, true);
  std::vector<std::string> ran;
  for (const auto& [where, b] : Behaviours(line)) {
    EXPECT_EQ(b["resident"], true) << where;
    ran.push_back(where);
  }
  // The first 64 partitions, and the last, which is the first again.
  std::vector<std::string> expected;
  for (int i = 0; i < 64; ++i) expected.push_back("gpt-entry at " + std::to_string(2048 + 8 * i));
  expected.push_back("gpt-entry at " + std::to_string(2048 + 8 * (kPartitions - 1)));
  EXPECT_EQ(ran, expected);
}

// The whole run: its workers run the records (or not, with --no-profile), and the closing table
// names the resident one.
TEST_F(Behaviour, TheRunPassesNoProfileToItsWorkersAndTheTableNamesTheResidentRecord) {
  const std::string archive = dir.File("archive");
  ASSERT_EQ(::mkdir(archive.c_str(), 0700), 0);
  Image{"archive/resident.img", false, "stays_resident", 0}.Make(dir);
  for (const bool profile : {true, false}) {
    SCOPED_TRACE(profile);
    const std::string out = dir.File(profile ? "with.jsonl" : "without.jsonl");
    const testsupport::CommandResult r =
        testsupport::Run(testsupport::Quote(testsupport::ProgramPath("scan-archive")) +
                         " --no-progress --summary " + (profile ? "" : "--no-profile ") + "-o " +
                         testsupport::Quote(out) + " " + testsupport::Quote(archive) + " 2>&1");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    const Json line = Json::parse(testsupport::ReadText(out));
    EXPECT_EQ(Behaviours(line).size(), profile ? 1u : 0u) << line["records"].dump(1);
    EXPECT_EQ(r.output.find("Resident (the code stayed in memory when run; advice):\n  " + archive +
                            "/resident.img: boot-record at sector 0\n") != std::string::npos,
              profile)
        << r.output;
  }
}

// A line holds every record of an image: each list of a behaviour is cut short, saying how many
// there were.
TEST(BehaviourLine, ListsAreCutShortWithTheirCounts) {
  bootcode::PlainBehaviour b;
  b.bios_calls.resize(25);
  for (std::size_t i = 0; i < b.bios_calls.size(); ++i) {
    b.bios_calls[i].summary = "call " + std::to_string(i);
  }
  b.bios_call_count = 1000;
  b.disk_writes.resize(10);
  b.disk_write_count = 300;
  b.vectors.resize(30);
  b.copies.resize(9);
  b.text = std::string(1500, 'A');
  ImageFacts facts;
  facts.path = "a.img";
  facts.records.push_back({});
  facts.records[0].behaviour = b;
  const Json j = MergeImage(facts, {})["records"][0]["behaviour"];
  ASSERT_EQ(j["bios_calls"].size(), 21u) << j.dump(1);
  EXPECT_EQ(j["bios_calls"][19], "call 19");
  EXPECT_EQ(j["bios_calls"][20], "and 980 more");
  EXPECT_EQ(j["bios_call_count"], 1000);
  EXPECT_EQ(j["disk_writes"].size(), 8u);
  EXPECT_EQ(j["disk_write_count"], 300);
  EXPECT_EQ(j["vectors"].size(), 16u);
  EXPECT_EQ(j["vector_count"], 30);
  EXPECT_EQ(j["copies"].size(), 8u);
  EXPECT_EQ(j["copy_count"], 9);
  EXPECT_EQ(j["text"], std::string(1024, 'A') + " [and 476 more bytes]");
  // Never inside an escape of a byte.
  facts.records[0].behaviour->text = std::string(1022, 'A') + "\\x01\\\\B";
  EXPECT_EQ(MergeImage(facts, {})["records"][0]["behaviour"]["text"],
            std::string(1022, 'A') + " [and 7 more bytes]");
  facts.records[0].behaviour->text = std::string(1020, 'A') + "\\x01\\\\B";
  EXPECT_EQ(MergeImage(facts, {})["records"][0]["behaviour"]["text"],
            std::string(1020, 'A') + "\\x01 [and 3 more bytes]");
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
