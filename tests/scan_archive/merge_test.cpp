// How the programs' reports become one line per image, and the summary of the lines.
#include "scan-archive/merge.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "scan-archive/summary.h"

namespace scan {
namespace {

// The JSON text is pasted together, so `findings` and `errors` must already be JSON arrays, while
// `outcome` and `end` are bare words without quotes. Malformed text makes the parse throw and
// fails the test.
Json Report(const std::string& outcome, const std::string& findings = "[]",
            const std::string& errors = "[]", const std::string& end = "program") {
  return Json::parse(R"({"schema":1,"outcome":")" + outcome + R"(","end":")" + end +
                     R"(","findings":)" + findings + R"(,"errors":)" + errors + "}");
}

// Stands for a run that exited with 0 and left a report. Tests of crashes and time limits start
// from it and then clear the report.
ProgramRun RunOf(const std::string& program, const std::string& drive, Json report) {
  ProgramRun run;
  run.program = program;
  run.drive = drive;
  run.exit_code = 0;
  run.report = std::move(report);
  return run;
}

// Facts of an image that opened without trouble. Tests override only the path or the error.
ImageFacts Disk() {
  ImageFacts facts;
  facts.path = "disk.img";
  facts.size = 1024;
  facts.medium = "fixed-disk";
  facts.format = "raw";
  return facts;
}

const std::string kStonedMbr =
    R"([{"virus":"Stoned Virus","record":"partition","bios_drive":128,"dos_letter":null,"lba":0}])";

TEST(Merge, FindingsOfEveryRunOnceEachWithTheProgramThatSawThem) {
  // The first entry repeats kStonedMbr but leaves out dos_letter, so a missing letter and a null
  // one must count as the same finding.
  const std::string boot_d =
      R"([{"virus":"Stoned Virus","record":"partition","bios_drive":128,"lba":0},
          {"virus":"Ohio Virus","record":"boot","bios_drive":128,"dos_letter":"D:","lba":2079}])";
  // Four findings go in (1 + 2 + 0 + 1) and three come out, because the D: run repeats the
  // partition record's. Reports are not folded together: all four runs stay, the clean one too.
  const Json line = MergeImage(
      Disk(),
      {RunOf("trawler", "C:", Report("infected", kStonedMbr)),
       RunOf("trawler", "D:", Report("infected", boot_d)), RunOf("veldon", "C:", Report("clean")),
       RunOf("defuser", "C:", Report("infected", R"([{"virus":"R9","record":"boot",
                     "bios_drive":128,"lba":0}])"))});
  EXPECT_EQ(line["outcome"], "infected");
  ASSERT_EQ(line["findings"].size(), 3u) << line.dump(1);
  EXPECT_EQ(line["findings"][0]["program"], "trawler");
  EXPECT_EQ(line["findings"][0]["virus"], "Stoned Virus");
  EXPECT_EQ(line["findings"][1]["virus"], "Ohio Virus");
  EXPECT_EQ(line["findings"][1]["dos_letter"], "D:");
  EXPECT_EQ(line["findings"][2]["program"], "defuser");
  EXPECT_EQ(line["reports"].size(), 4u);
  EXPECT_EQ(line["reports"][1]["drive"], "D:");
  EXPECT_EQ(line["error"], nullptr);
}

TEST(Merge, OutcomeOfTheImage) {
  const Json read_error = Json::parse(
      R"([{"source":"int25","request":"read","bios_drive":128,"lba":0,"status":519,
           "message":"sector not found"}])");
  struct Case {
    const char* what;
    std::vector<ProgramRun> runs;
    const char* outcome;
    // Null where the line's error must be JSON null.
    const char* error;
  };
  // Json() is still a value, a JSON null, so the report has to be reset to stand for a run that
  // left none.
  ProgramRun killed = RunOf("veldon", "C:", Json());
  killed.report.reset();
  killed.exit_code = -1;
  killed.signal = 11;
  ProgramRun late = RunOf("defuser", "C:", Json());
  late.report.reset();
  // The exit code stays 0 here, so the flag alone has to turn the image into an error.
  late.timed_out = true;
  // One bad run outweighs clean ones, and a finding outweighs an error, whose text is still kept.
  // The doubled colon in the expected texts is the drive "C:" followed by the separator.
  const std::vector<Case> cases{
      {"all clean",
       {RunOf("trawler", "C:", Report("clean")), RunOf("veldon", "C:", Report("clean"))},
       "clean",
       nullptr},
      {"a read that failed",
       {RunOf("trawler", "C:", Report("not-checked", "[]", read_error.dump())),
        RunOf("veldon", "C:", Report("clean"))},
       "not-checked",
       "trawler C:: sector not found (int25 read of sector 0)"},
      {"used-up keys without an error listed",
       {RunOf("trawler", "C:", Report("not-checked", "[]", "[]", "keys-used-up"))},
       "not-checked",
       "trawler C:: not checked (the run ended: keys-used-up)"},
      {"an image the program refused",
       {RunOf("trawler", "C:",
              Report("error", "[]",
                     R"([{"source":"host","request":"open","message":"cannot open d.img"}])",
                     "host-error"))},
       "error",
       "trawler C:: cannot open d.img"},
      {"a crash",
       {RunOf("trawler", "C:", Report("clean")), killed},
       "error",
       "veldon C:: ended by signal 11"},
      {"the time limit",
       {RunOf("trawler", "C:", Report("clean")), late},
       "error",
       "defuser C:: stopped at the time limit"},
      {"a finding wins over an error",
       {RunOf("trawler", "C:", Report("infected", kStonedMbr)), killed},
       "infected",
       "veldon C:: ended by signal 11"},
  };
  for (const Case& c : cases) {
    const Json line = MergeImage(Disk(), c.runs);
    EXPECT_EQ(line["outcome"], c.outcome) << c.what;
    EXPECT_EQ(line["error"], c.error ? Json(c.error) : Json(nullptr)) << c.what << line.dump(1);
  }
}

Record Checked(RecordKind kind, std::uint64_t lba, std::vector<RecordFinding> findings = {}) {
  return {0x80, lba, kind, std::nullopt, true, "", std::move(findings)};
}

TEST(Merge, TheRecordScanDecidesWithThePrograms) {
  const RecordFinding stoned{"Stoned Virus", "trawler", 200, std::nullopt};
  Record unread = Checked(RecordKind::kExtendedRecord, 10240);
  unread.checked = false;
  unread.why_not = "the chain loops";
  struct Case {
    const char* what;
    std::vector<ProgramRun> runs;
    std::vector<Record> records;
    const char* outcome;
    const char* error;
  };
  const std::vector<Case> cases{
      {"every record checked, nothing found",
       {RunOf("trawler", "C:", Report("clean"))},
       {Checked(RecordKind::kPartitionRecord, 0), Checked(RecordKind::kTrack0, 1)},
       "clean",
       nullptr},
      {"a record not checked",
       {RunOf("trawler", "C:", Report("clean"))},
       {Checked(RecordKind::kPartitionRecord, 0), unread},
       "not-checked",
       "record scan: the extended record sector 10240 was not checked: the chain loops"},
      {"a finding of the record scan alone",
       {RunOf("trawler", "C:", Report("clean"))},
       {Checked(RecordKind::kPartitionRecord, 0), Checked(RecordKind::kTrack0, 6, {stoned}),
        unread},
       "infected",
       "record scan: the extended record sector 10240 was not checked: the chain loops"},
      {"a run that failed on the host still makes an error",
       {RunOf("trawler",
              "C:", Report("error", "[]", R"([{"source":"host","message":"cannot open"}])"))},
       {unread},
       "error",
       "trawler C:: cannot open"},
  };
  for (const Case& c : cases) {
    ImageFacts facts = Disk();
    facts.records = c.records;
    const Json line = MergeImage(facts, c.runs);
    EXPECT_EQ(line["outcome"], c.outcome) << c.what;
    EXPECT_EQ(line["error"], c.error ? Json(c.error) : Json(nullptr)) << c.what << line.dump(1);
    ASSERT_EQ(line["records"].size(), c.records.size()) << c.what;
  }
  ImageFacts facts = Disk();
  facts.records = {Checked(RecordKind::kTrack0, 6, {stoned})};
  const Json line = MergeImage(facts, {RunOf("trawler", "C:", Report("clean"))});
  EXPECT_EQ(line["records"][0], Json::parse(R"({"bios_drive":128,"lba":6,"kind":"track0",
      "partition":null,"checked":true,"why_not":null,"sha256":null,"findings":[{"virus":"Stoned Virus",
      "recogniser":"trawler","signature_offset":200,"hidden_lba":null}],"boot_code":null,
      "behaviour":null})"));
  EXPECT_EQ(line["notes"],
            Json::array({"trawler reads only the partition record and the boot records of DOS "
                         "drives, not track 0's sector 6, where the record scan found Stoned "
                         "Virus"}));
  ImageRow row;
  ASSERT_TRUE(RowOf(line, row));
  EXPECT_EQ(row.viruses, std::vector<std::string>{"Stoned Virus"});
  EXPECT_EQ(row.record_findings, std::vector<std::string>{"Stoned Virus in track0 at sector 6"});
}

TEST(Merge, PathsThatAreNotUtf8KeepTheirBytes) {
  ImageFacts facts = Disk();
  // Mixes a stray byte ff, a line feed and a quote with a valid two-byte character, c3 a7.
  facts.path = "d\xff\n\"x\xc3\xa7.img";
  const Json line = MergeImage(facts, {});
  // Only the stray ff is rewritten, as U+00FF (c3 bf); the valid pair c3 a7 passes through
  // unchanged.
  EXPECT_EQ(line["path"], "d\xc3\xbf\n\"x\xc3\xa7.img");
  EXPECT_EQ(line["path_hex"], "64ff0a2278c3a72e696d67");
  // The line is one line of JSON, and its path comes back exactly.
  const std::string text = line.dump();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The readable path now holds c3 bf, so the original ff can only be recovered from path_hex.
  EXPECT_EQ(LinePath(Json::parse(text)), facts.path);
  facts.path = "plain.img";
  EXPECT_FALSE(MergeImage(facts, {}).contains("path_hex"));
  // Overlong forms and surrogates are not UTF-8.
  EXPECT_FALSE(IsUtf8("\xc0\xaf"));
  // ed a0 80 would decode to the surrogate U+D800.
  EXPECT_FALSE(IsUtf8("\xed\xa0\x80"));
  EXPECT_TRUE(IsUtf8("\xf0\x9f\x92\xbe"));
}

TEST(Summary, CsvAndExitCode) {
  Summary summary;
  ImageRow row;
  ASSERT_TRUE(
      RowOf(MergeImage(Disk(), {RunOf("trawler", "C:", Report("infected", kStonedMbr))}), row));
  summary.Add(row);
  ImageFacts odd = Disk();
  odd.path = "a \"b\",\nc.img";
  odd.error = "empty file (0 bytes)";
  ASSERT_TRUE(RowOf(MergeImage(odd, {}), row));
  summary.Add(row);
  std::ostringstream csv;
  summary.WriteCsv(csv);
  EXPECT_EQ(csv.str(),
            "path,outcome,viruses,records,error,record_findings,path_hex,boot_code,md5,sha256\r\n"
            "\"a \"\"b\"\",\nc.img\",error,,,empty file (0 bytes),,,,,\r\n"
            "disk.img,infected,Stoned Virus,partition,,,,,,\r\n");
  EXPECT_EQ(summary.ExitCode(), 1);

  Summary unchecked;
  unchecked.Add(row);
  EXPECT_EQ(unchecked.ExitCode(), 2);
  EXPECT_EQ(Summary().ExitCode(), 0);
  std::ostringstream table;
  summary.WriteTable(table, 2.0);
  EXPECT_NE(table.str().find("Infected:\n  disk.img: Stoned Virus\n"), std::string::npos)
      << table.str();
  EXPECT_NE(table.str().find("Stoned Virus"), std::string::npos) << table.str();
  EXPECT_NE(table.str().find("a \"b\",?c.img: empty file (0 bytes)"), std::string::npos)
      << table.str();
}

TEST(Summary, TheTableListsTheFirstInfectedImagesByNameThenHowManyMore) {
  Summary summary;
  for (int i = 24; i >= 0; --i) {
    ImageFacts facts = Disk();
    facts.path = "disk" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".img";
    ImageRow row;
    ASSERT_TRUE(
        RowOf(MergeImage(facts, {RunOf("trawler", "C:", Report("infected", kStonedMbr))}), row));
    summary.Add(row);
  }
  std::ostringstream table;
  summary.WriteTable(table, 1.0);
  const std::string text = table.str();
  EXPECT_NE(text.find("Infected:\n  disk00.img: Stoned Virus\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  disk19.img: Stoned Virus\n  ... and 5 more\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("disk20.img"), std::string::npos) << text;
}

TEST(Summary, ALinePerFolderCountsItsImagesByOutcome) {
  Summary summary;
  const struct {
    const char* path;
    const char* outcome;
  } images[] = {{"box-2/a.img", "clean"}, {"box-1/b.img", "infected"},  {"box-1/c.img", "clean"},
                {"box-1/d.img", "error"}, {"box-1/sub/e.img", "clean"}, {"f.img", "not-checked"}};
  for (const auto& image : images) {
    ImageRow row;
    row.path = image.path;
    row.outcome = image.outcome;
    summary.Add(row);
  }
  std::ostringstream folders;
  summary.WriteFolders(folders);
  EXPECT_EQ(folders.str(),
            "\nBy folder:\n"
            "  .: 1 image, 1 not-checked\n"
            "  box-1: 3 images, 1 infected, 1 error\n"
            "  box-1/sub: 1 image\n"
            "  box-2: 1 image\n");
}

}  // namespace
}  // namespace scan
