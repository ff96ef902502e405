// trawler's --report against its own screen: what it found, asked and wrote on each main path,
// and --read-only leaving a repairable image as it was.
#include "tests/support/report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/files/sha256.h"
#include "tests/support/machine.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::ReportFile;
using testsupport::TempDir;

std::string SectorDigest(const std::string& image, std::uint64_t lba) {
  return pc::host::Sha256Hex(testsupport::ReadSector(image, lba));
}

// The question rows of the screen hold the prompts the report gives.
void ExpectQuestionsOnScreen(const ReportFile& report, const pc::RunResult& r) {
  const std::vector<std::string> prompts = report.Lines(".questions[].prompt");
  const std::vector<std::string> rows = report.Lines(".questions[].row");
  ASSERT_EQ(prompts.size(), rows.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    EXPECT_NE(r.Row(std::stoi(rows[i])).find(prompts[i]), std::string::npos) << prompts[i] << "\n"
                                                                             << Screen(r);
  }
}

struct PathCase {
  const char* name;
  const char* keys;  // null: no --keys at all
  bool read_only;
  int exit_code;
  const char* end;
  const char* outcome;
  const char* answers;  // jq -c of .questions | map(.answer)
  int write_status;     // -1: no sector write at all
  bool image_changes;
};

const PathCase kPaths[] = {
    {"declined", "N", false, 0, "program", "infected", R"(["N"])", -1, false},
    {"repaired", "YC", false, 0, "program", "repaired", R"(["Y","C"])", 0, true},
    {"read_only", "YC", true, 0, "program", "infected", R"(["Y"])", 3, false},
    {"ctrl_break", "{Ctrl-Break}", false, 255, "ctrl-break", "infected", R"(["{Ctrl-Break}"])", -1,
     false},
    {"keys_used_up", "", false, 4, "keys-used-up", "infected", "[null]", -1, false},
    {"warm_reboot", "YR", false, 0, "warm-reboot", "repaired", R"(["Y","R"])", 0, true},
    {"rejected_keys_then_n", "x{F6}N", false, 0, "program", "infected", R"(["N"])", -1, false},
};

class TrawlerReport : public ::testing::TestWithParam<PathCase> {};

// A 360K diskette with the first virus of the table in its boot record.
TEST_P(TrawlerReport, MatchesTheScreen) {
  const PathCase& c = GetParam();
  TempDir dir;
  const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
  Plant(image, 0, kPlantOffset, SignatureBytes(1));
  const std::string before = SectorDigest(image, 0);
  const std::string whole = Digest(image);
  const std::string json = dir.File("report.json");

  std::vector<std::string> args = {"--fda", image, "--report", json};
  if (c.keys != nullptr) args.insert(args.end(), {"--keys", c.keys});
  if (c.read_only) args.push_back("--read-only");
  args.push_back("A:");
  const pc::RunResult r = Trawler(args);
  EXPECT_EQ(r.exit_code, c.exit_code) << Screen(r);

  ReportFile report(json);
  testsupport::ExpectReportOfRun(report, "trawler", r);
  EXPECT_EQ(report.Query(".end"), c.end);
  EXPECT_EQ(report.Query(".outcome"), c.outcome);
  EXPECT_EQ(report.Query(".read_only"), c.read_only ? "true" : "false");
  EXPECT_EQ(report.Query(".command_tail"), "A:");

  // The finding is the one the screen names, where it was read.
  const std::string name(VirusTable[0].Name.view());
  EXPECT_NE(r.stdout_text.find("  - " + name + " found in boot sector"), std::string::npos);
  EXPECT_EQ(
      report.Json(".findings | map({virus, record, bios_drive, dos_letter, lba, chs, "
                  "signature_offset, hidden})"),
      R"([{"virus":")" + name +
          R"(","record":"boot","bios_drive":0,"dos_letter":"A:","lba":0,)"
          R"("chs":{"cylinder":0,"head":0,"sector":1},"signature_offset":200,"hidden":null}])");
  EXPECT_EQ(report.Query(".findings[0].removed"), c.image_changes ? "true" : "false");

  EXPECT_EQ(report.Json(".questions | map(.answer)"), c.answers);
  ExpectQuestionsOnScreen(report, r);
  if (std::string(c.answers) != "[null]") {
    EXPECT_EQ(report.Query(".questions[0].prompt"), "Do you want to remove this virus (Y/N) ?");
  }

  // What was written is what the image shows now.
  EXPECT_EQ(Digest(image) != whole, c.image_changes);
  if (c.write_status < 0) {
    EXPECT_EQ(report.Json(".writes.sectors"), "[]");
  } else {
    EXPECT_EQ(report.Json(".writes.sectors | map({bios_drive, lba, service, status, ok})"),
              R"([{"bios_drive":0,"lba":0,"service":"int26","status":)" +
                  std::to_string(c.write_status) + R"(,"ok":)" +
                  (c.write_status == 0 ? "true" : "false") + "}]");
    EXPECT_EQ(report.Query(".writes.sectors[0].before"), before);
    EXPECT_EQ(report.Query(".writes.sectors[0].after"), SectorDigest(image, 0));
  }
  if (c.read_only) {
    EXPECT_NE(r.stdout_text.find("Error writing drive A:"), std::string::npos) << Screen(r);
    EXPECT_EQ(report.Json(".errors | map({source, request, dos_letter, status, message})"),
              R"([{"source":"int26","request":"write","dos_letter":"A:","status":768,)"
              R"("message":"write protected"}])");
    EXPECT_EQ(report.Query(".drives[0].read_only"), "true");
  }
  if (std::string(c.end) == "warm-reboot") {
    // The warm-boot flag is the one memory store of the run.
    EXPECT_EQ(report.Json(".writes.memory | map({address, after, result})"),
              R"([{"address":1138,"after":"3412","result":"stored"}])");
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, TrawlerReport, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TrawlerReportOutcome, CleanDisketteAndNothingToCheck) {
  TempDir dir;
  const std::string image = testsupport::MakeDiskette(dir, "a.img", 720);
  struct Case {
    std::vector<std::string> words;
    const char* outcome;
  };
  for (const Case& c : {Case{{"A:"}, "clean"}, Case{{"/L"}, "not-checked"}, Case{{}, "not-checked"},
                        Case{{"F:"}, "not-checked"}, Case{{"B:"}, "not-checked"}}) {
    const std::string json = dir.File("r.json");
    std::vector<std::string> args = {"--fda", image, "--report", json, "--"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const pc::RunResult r = Trawler(args);
    ReportFile report(json);
    testsupport::ExpectReportOfRun(report, "trawler", r);
    EXPECT_EQ(report.Query(".outcome"), c.outcome) << Screen(r);
    EXPECT_EQ(report.Json(".findings"), "[]");
    EXPECT_EQ(report.Json(".writes"), R"({"sectors":[],"memory":[],"files":[]})");
  }
}

// A fixed disk with one virus in the partition record and another in C:'s boot record: the two
// findings lie on the same BIOS drive, one read through the BIOS and one through DOS. Removing
// only the first leaves the disk partly repaired.
TEST(TrawlerReportOutcome, FixedDiskPartlyRepaired) {
  TempDir dir;
  const std::string image = testsupport::MakeFixedDisk(dir, "c.img", 16);
  Plant(image, 0, kPlantOffset, SignatureBytes(4));
  Plant(image, kPartitionLba, kPlantOffset, SignatureBytes(1));
  const std::string json = dir.File("r.json");
  const pc::RunResult r = Trawler({"--hda", image, "--report", json, "--keys", "YCN", "C:"});
  ASSERT_EQ(r.exit_code, 0) << Screen(r);
  ReportFile report(json);
  testsupport::ExpectReportOfRun(report, "trawler", r);
  EXPECT_EQ(report.Query(".outcome"), "partly-repaired");
  EXPECT_EQ(report.Json(".findings | map({record, bios_drive, dos_letter, lba, chs, removed})"),
            R"([{"record":"partition","bios_drive":128,"dos_letter":null,"lba":0,)"
            R"("chs":{"cylinder":0,"head":0,"sector":1},"removed":true},)"
            R"({"record":"boot","bios_drive":128,"dos_letter":"C:","lba":63,)"
            R"("chs":{"cylinder":0,"head":1,"sector":1},"removed":false}])");
  EXPECT_EQ(report.Lines(".findings[].virus"),
            (std::vector<std::string>{std::string(VirusTable[3].Name.view()),
                                      std::string(VirusTable[0].Name.view())}));
  EXPECT_EQ(report.Json(".drives | map({bios_drive, dos_letters, kind, sectors})"),
            R"([{"bios_drive":128,"dos_letters":["C:"],"kind":"file","sectors":32768}])");
  EXPECT_EQ(report.Json(".writes.sectors | map({bios_drive, lba, service, ok})"),
            R"([{"bios_drive":128,"lba":0,"service":"int13","ok":true}])");
}

// --read-only never opens the image for writing, whatever is answered; without it the same
// answers leave it open for writing, and written.
TEST(TrawlerReadOnly, TheImageIsNeverOpenedForWriting) {
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "--read-only" : "writable");
    TempDir dir;
    const std::string image = testsupport::MakeDiskette(dir, "a.img", 360);
    Plant(image, 0, kPlantOffset, SignatureBytes(1));
    const std::string whole = Digest(image);
    testsupport::TestPc pc({.drives = testsupport::Drives({.fda = image}),
                            .console = {.keys = "YC"},
                            .program_path = "C:\\TRAWLER.EXE",
                            .read_only = read_only});
    EXPECT_EQ(pc.Run(kTrawlerProgram.entry, "A:"), 0);
    EXPECT_EQ(testsupport::DescriptorsOpenForWriting(image) > 0, !read_only);
    EXPECT_EQ(Digest(image) != whole, !read_only);
  }
}

}  // namespace
}  // namespace trawler::testing
