// defuser's --report against its own screen: the resident copy and the boot block, each found,
// declined, removed or refused under --read-only, and the backup file it leaves.
#include "tests/support/report.h"

#include <string>
#include <vector>

#include "platform/host/files/sha256.h"
#include "tests/defuser/fixture.h"

namespace defuser_test {
namespace {

using testsupport::MakeDiskette;
using testsupport::ReadSector;
using testsupport::ReportFile;

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (std::uint8_t b : bytes) text += std::string{kDigits[b >> 4], kDigits[b & 0x0F]};
  return text;
}

const std::vector<std::uint8_t> kSignature(defuser::MemorySignature.begin(),
                                           defuser::MemorySignature.end());
constexpr Chs kHidden{39, 1, 7};

class DefuserReport : public DefuserTest {
 protected:
  // A resident copy below 639 KB and an infected 360K diskette.
  void SetUp() override {
    DefuserTest::SetUp();
    mem = MakeMemory(dir, "mem.bin", 639, true);
    a = MakeDiskette(dir, "a.img", 360);
    inf = PlantR9(a, kHidden, k360K);
    json = dir.File("r.json");
  }

  pc::RunResult RunWith(const std::string& keys, bool read_only = false,
                        const pc::TestHooks& hooks = {}) {
    // The journal is not the point here, and stderr is held to the report's errors.
    std::vector<std::string> args = {"--no-undo", "--memory", mem,      "--fda", a,
                                     "--report",  json,       "--keys", keys};
    if (read_only) args.push_back("--read-only");
    args.push_back("A:");
    pc::RunResult r = Run(args, hooks);
    testsupport::ExpectReportOfRun(ReportFile(json), "defuser", r);
    return r;
  }

  // The two findings, each as far as it got.
  void ExpectFindings(const ReportFile& report, bool memory_removed, bool disk_shown,
                      bool disk_removed) {
    std::string expected = R"([{"virus":"R9","record":"memory","bios_drive":null,"lba":null,)"
                           R"("address":)" +
                           std::to_string(639 * 1024) +
                           R"(,"signature_offset":216,"hidden":null,)"
                           R"("removed":)" +
                           (memory_removed ? "true" : "false") + "}";
    if (disk_shown) {
      expected += R"(,{"virus":"R9","record":"boot","bios_drive":0,"lba":0,"address":null,)"
                  R"("signature_offset":62,"hidden":{"bios_drive":0,)"
                  R"("chs":{"cylinder":39,"head":1,"sector":7},"lba":)" +
                  std::to_string(Lba(kHidden, k360K)) + R"(,"count":1},"removed":)" +
                  (disk_removed ? "true" : "false") + "}";
    }
    EXPECT_EQ(report.Json(".findings | map({virus, record, bios_drive, lba, address, "
                          "signature_offset, hidden, removed})"),
              expected + "]");
  }

  std::string mem, a, json;
  Infection inf;
};

TEST_F(DefuserReport, BothRemovedAndTheBackupListed) {
  bool mapped_for_writing = false;
  pc::TestHooks hooks;
  hooks.before_key_wait = [&](const pc::ConsoleDevice&) {
    mapped_for_writing = mapped_for_writing || testsupport::MappedForWriting(mem);
  };
  const pc::RunResult r = RunWith("YYY", false, hooks);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_TRUE(mapped_for_writing);  // as --read-only never maps it
  ReportFile report(json);
  EXPECT_EQ(report.Query(".outcome"), "repaired");
  ExpectFindings(report, true, true, true);
  EXPECT_EQ(report.Lines(".questions[].prompt"),
            (std::vector<std::string>{
                "Do you want to disable it ?", "Do you want to get it killed ?",
                "This is the new bootblock to be written. Do you want to write it ?"}));
  EXPECT_EQ(report.Json(".questions | map(.answer)"), R"(["Y","Y","Y"])");
  // The patch as the memory file holds it now.
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  EXPECT_EQ(report.Json(".writes.memory"),
            R"([{"address":)" + std::to_string(SignatureLinear(639)) + R"(,"before":")" +
                Hex(kSignature) + R"(","after":")" + Hex(Patched()) + R"(","result":"stored"}])");
  EXPECT_EQ(report.Json(".writes.sectors | map({bios_drive, lba, service, status})"),
            R"([{"bios_drive":0,"lba":0,"service":"int13","status":0}])");
  EXPECT_EQ(report.Query(".writes.sectors[0].before"), pc::host::Sha256Hex(inf.infected));
  EXPECT_EQ(report.Query(".writes.sectors[0].after"), pc::host::Sha256Hex(ReadSector(a, 0)));
  // BOOT.VIR is the infected block; the temporary file it was made as is gone.
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"BOOT.VIR"});
  EXPECT_EQ(report.Json(".writes.files | map({name, path, size, sha256})"),
            R"([{"name":"BOOT.VIR","path":")" + work + R"(/BOOT.VIR","size":512,"sha256":")" +
                pc::host::Sha256Hex(inf.infected) + R"("}])");
  EXPECT_NE(r.stdout_text.find("The virus is killed."), std::string::npos);
  EXPECT_EQ(report.Query(".memory.path"), mem);
  EXPECT_EQ(report.Query(".memory.base_memory_kb"), "639");
}

// Under --read-only the memory file and the image stay as they were, whatever is answered: the
// patch is refused as for a file with no write bit, the write finds a write-protected disk, and
// Esc at its prompt ends the run with nothing kept.
TEST_F(DefuserReport, ReadOnlyRefusesThePatchAndTheWrite) {
  const std::vector<std::uint8_t> memory_before = testsupport::ReadFile(mem);
  const std::vector<std::uint8_t> image_before = testsupport::ReadFile(a);
  // At every question, the refused write's included, neither file is open for writing.
  int waits = 0;
  pc::TestHooks hooks;
  hooks.before_key_wait = [&](const pc::ConsoleDevice&) {
    ++waits;
    EXPECT_FALSE(testsupport::MappedForWriting(mem));
    EXPECT_EQ(testsupport::DescriptorsOpenForWriting(mem), 0);
    EXPECT_EQ(testsupport::DescriptorsOpenForWriting(a), 0);
  };
  const pc::RunResult r = RunWith("YYY{Esc}", /*read_only=*/true, hooks);
  EXPECT_EQ(waits, 4);
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(testsupport::ReadFile(mem), memory_before);
  EXPECT_EQ(testsupport::ReadFile(a), image_before);
  EXPECT_TRUE(WorkFiles().empty());
  EXPECT_NE(r.Row(22).find("The virus code in memory could not be patched: nothing was written."),
            std::string::npos);
  ReportFile report(json);
  EXPECT_EQ(report.Query(".outcome"), "infected");
  EXPECT_EQ(report.Query(".read_only"), "true");
  EXPECT_EQ(report.Query(".memory.read_only"), "true");
  ExpectFindings(report, false, true, false);
  EXPECT_EQ(report.Json(".writes.memory | map(.result)"), R"(["refused"])");
  EXPECT_EQ(report.Json(".writes.sectors | map({lba, status, ok})"),
            R"([{"lba":0,"status":3,"ok":false}])");
  EXPECT_EQ(report.Json(".writes.files"), "[]");
  // The last question is the write-protect prompt, answered with Esc.
  EXPECT_EQ(report.Query(".questions[-1].prompt"),
            "Disk is write protected. Press any key to retry, Esc to cancel.");
  EXPECT_EQ(report.Query(".questions[-1].answer"), "{Esc}");
}

TEST_F(DefuserReport, DeclinedAndBrokenOff) {
  struct Case {
    const char* keys;
    int exit_code;
    const char* end;
    const char* answers;
    bool disk_shown;
  };
  for (const Case& c : {Case{"NN", 0, "program", R"(["N"])", false},
                        Case{"{Ctrl-Break}", 255, "ctrl-break", R"(["{Ctrl-Break}"])", false},
                        Case{"YN", 0, "program", R"(["Y","N"])", true},
                        Case{"Y", pc::kExitKeysUsedUp, "keys-used-up", R"(["Y",null])", true}}) {
    SCOPED_TRACE(c.keys);
    mem = MakeMemory(dir, "mem.bin", 639, true);  // a patch of the case before is undone
    const pc::RunResult r = RunWith(c.keys);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.stderr_text;
    ReportFile report(json);
    EXPECT_EQ(report.Query(".end"), c.end);
    // "N" to the resident copy leaves the disk unexamined: the program says it cannot be.
    const bool patched = std::string(c.keys)[0] == 'Y';
    EXPECT_EQ(report.Query(".outcome"), patched ? "partly-repaired" : "infected");
    ExpectFindings(report, patched, c.disk_shown, false);
    EXPECT_EQ(report.Json(".questions | map(.answer)"), c.answers);
    EXPECT_EQ(ReadSector(a, 0), inf.infected);
  }
}

// A backup file that cannot be made ends the run (exit 10) before the disk is written: the
// report says so, with the program's own line.
TEST_F(DefuserReport, AFailedBackupIsAnAbort) {
  pc::TestHooks hooks;
  hooks.file_fault = [](std::string_view operation) { return operation == "create" ? EACCES : 0; };
  const pc::RunResult r = RunWith("YYY", false, hooks);
  EXPECT_EQ(r.exit_code, defuser::kExitCreateFailed);
  ReportFile report(json);
  EXPECT_EQ(report.Query(".end"), "abort");
  EXPECT_EQ(report.Query(".outcome"), "partly-repaired");
  EXPECT_EQ(report.Json(".errors | map({source, request})"),
            R"([{"source":"dos","request":"file"}])");
  EXPECT_EQ("defuser: " + report.Query(".errors[0].message") + "\n", r.stderr_text);
  EXPECT_EQ(report.Json(".writes.sectors"), "[]");
}

TEST_F(DefuserReport, ACleanDiskWithoutAResidentCopy) {
  const std::string clean = MakeDiskette(dir, "clean.img", 720);
  const pc::RunResult r = Run({"--fda", clean, "--report", json, "A:"});
  ASSERT_EQ(r.exit_code, 0);
  ReportFile report(json);
  testsupport::ExpectReportOfRun(report, "defuser", r);
  EXPECT_EQ(report.Query(".outcome"), "clean");
  EXPECT_NE(r.stdout_text.find("This disk is not infected by R9."), std::string::npos);
  EXPECT_EQ(report.Json(".findings"), "[]");
  EXPECT_EQ(report.Json(".questions"), "[]");
}

}  // namespace
}  // namespace defuser_test
