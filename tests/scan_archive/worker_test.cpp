// The linked programs in the worker's own children: a crash or a hang in one run is that run's
// error, the image's other runs and the next image go on, and nothing is left running.
#include "scan-archive/worker.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/images.h"

namespace scan {
namespace {

void Crash() {
  std::abort();
}

// Long enough for every time limit here, and bounded: a child that was not killed still ends.
void Hang() {
  ::sleep(30);
}

// Ends its process as no handler can see.
void Kill() {
  ::raise(SIGKILL);
}

// Where Record writes the process each run is in.
std::string g_pids;

void Record() {
  std::ofstream(g_pids, std::ios::app) << ::getpid() << "\n";
}

const pc::ProgramInfo kCrashing{"TRAWLER", "crashes at once", true, &Crash, false};
const pc::ProgramInfo kHanging{"TRAWLER", "never ends", true, &Hang, false};
const pc::ProgramInfo kKilled{"VELDON", "killed at once", true, &Kill, false};
const pc::ProgramInfo kHangingVeldon{"VELDON", "never ends", true, &Hang, false};
const pc::ProgramInfo kRecording{"DEFUSER", "tells its process", true, &Record, false};

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scratch folders go where the test's own files are, so that one left behind shows.
    scratch = dir.File("scratch");
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    ASSERT_EQ(::setenv("TMPDIR", scratch.c_str(), 1), 0);
    diskette = testsupport::MakeDiskette(dir, "a.img", 360);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  testsupport::TempDir dir;
  std::string scratch;
  std::string diskette;
};

TEST_F(Worker, TheLinkedProgramsCheckADisketteAsTheirBinariesDo) {
  WorkerOptions options;
  const Json line = CheckImage(diskette, options);
  EXPECT_EQ(line["outcome"], "clean") << line.dump();
  ASSERT_EQ(line["reports"].size(), 3u);
  for (const Json& run : line["reports"]) {
    EXPECT_EQ(run["exit_code"], 0) << run.dump();
    EXPECT_EQ(run["report"]["read_only"], true);
    EXPECT_EQ(run["report"]["outcome"], "clean");
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST_F(Worker, ACrashEndsOnlyItsOwnRun) {
  WorkerOptions options;
  options.linked.trawler = &kCrashing;
  const Json line = CheckImage(diskette, options);
  EXPECT_EQ(line["outcome"], "error");
  const std::string error = line["error"];
  EXPECT_EQ(error.rfind("trawler A:: wrote no report (exit code ", 0), 0u) << error;
  ASSERT_EQ(line["reports"].size(), 3u);
  EXPECT_TRUE(line["reports"][0]["report"].is_null());
  EXPECT_EQ(line["reports"][1]["report"]["outcome"], "clean");
  EXPECT_EQ(line["reports"][2]["report"]["outcome"], "clean");
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

TEST_F(Worker, AHangIsStoppedAtTheTimeLimitAndTheNextImageGoesOn) {
  WorkerOptions options;
  options.linked.trawler = &kHanging;
  options.time_limit = 0.5;
  const auto started = std::chrono::steady_clock::now();
  const Json line = CheckImage(diskette, options);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(line["outcome"], "error");
  EXPECT_EQ(line["error"], "trawler A:: stopped at the time limit");
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
  // The hanging child was ended and reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  // Under the default limit: three sanitized runs may take more than half a second on a busy
  // machine.
  options.linked.trawler = BuiltInPrograms().trawler;
  options.time_limit = WorkerOptions{}.time_limit;
  EXPECT_EQ(CheckImage(diskette, options)["outcome"], "clean");
}

// The runs of an image share one child, a crash ends it in the middle of its runs, and the runs
// after it go on in a child of their own.
TEST_F(Worker, TheRunsOfAnImageShareAChildUntilOneEndsIt) {
  g_pids = dir.File("pids");
  WorkerOptions options;
  options.linked = {&kRecording, &kRecording, &kRecording};
  EXPECT_EQ(CheckImage(diskette, options)["outcome"], "not-checked");
  options.linked = {&kRecording, &kKilled, &kRecording};
  const Json line = CheckImage(diskette, options);
  // The recording program reads no sector: its runs check nothing.
  EXPECT_EQ(line["errors"], Json({"trawler A:: not checked (the run ended: program)",
                                  "veldon A:: ended by signal 9",
                                  "defuser A:: not checked (the run ended: program)"}))
      << line.dump();
  ASSERT_EQ(line["reports"].size(), 3u);
  EXPECT_FALSE(line["reports"][0]["report"].is_null());
  EXPECT_TRUE(line["reports"][1]["report"].is_null());
  EXPECT_FALSE(line["reports"][2]["report"].is_null());

  std::istringstream in(testsupport::ReadText(g_pids));
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 5u);
  EXPECT_NE(pids[0], ::getpid());
  EXPECT_EQ(pids[1], pids[0]);
  EXPECT_EQ(pids[2], pids[0]);
  // The second image: trawler's child is killed in veldon's run, defuser runs in another.
  EXPECT_NE(pids[3], pids[0]);
  EXPECT_NE(pids[4], pids[3]);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

// Files that make the kept child's programs hang or crash: its memory is its own, so a test
// can reach it through the files only.
std::string g_hang_when, g_kill_when;

bool Exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void RecordOrHang() {
  if (Exists(g_hang_when)) ::sleep(30);
  Record();
}

void RecordOrDie() {
  if (Exists(g_kill_when)) ::raise(SIGKILL);
  Record();
}

const pc::ProgramInfo kHangingWhenTold{"TRAWLER", "tells its process", true, &RecordOrHang, false};
const pc::ProgramInfo kKilledWhenTold{"VELDON", "tells its process", true, &RecordOrDie, false};

// The pool's workers keep the child from image to image: a crash or a hang still ends only the
// run it was in, the next run gets a child of its own, and that child is the one kept then; an
// image that is no plain file goes to the kept child too, with what the worker decoded of it
// handed over, and one whose programs are not the kept child's gets one that is kept.
TEST_F(Worker, AKeptChildTakesImageAfterImageUntilARunEndsIt) {
  g_pids = dir.File("pids");
  g_hang_when = dir.File("hang");
  g_kill_when = dir.File("kill");
  const std::string gzipped = dir.File("b.img.gz");
  testsupport::MustRun("gzip -c " + testsupport::Quote(diskette) + " > " +
                       testsupport::Quote(gzipped));
  WorkerOptions options;
  options.keep_runner = true;
  options.linked = {&kHangingWhenTold, &kKilledWhenTold, &kRecording};
  const auto told = [](const std::string& file, bool on) {
    if (on) {
      std::ofstream(file) << "";
    } else {
      std::filesystem::remove(file);
    }
  };
  CheckImage(diskette, options);  // 0-2
  CheckImage(diskette, options);  // 3-5
  told(g_kill_when, true);
  EXPECT_EQ(CheckImage(diskette, options)["errors"][1], "veldon A:: ended by signal 9");  // 6, 7
  told(g_kill_when, false);
  CheckImage(diskette, options);  // 8-10
  CheckImage(gzipped, options);   // 11-13
  CheckImage(diskette, options);  // 14-16
  told(g_hang_when, true);
  options.time_limit = 1;
  EXPECT_EQ(CheckImage(diskette, options)["error"], "trawler A:: stopped at the time limit");
  told(g_hang_when, false);
  options.time_limit = WorkerOptions{}.time_limit;
  CheckImage(diskette, options);  // 17-19
  options.linked.defuser = &kHanging;
  options.linked.trawler = &kRecording;
  options.time_limit = 1;
  CheckImage(diskette, options);  // 20-21, defuser hangs
  EndRunner();
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  std::istringstream in(testsupport::ReadText(g_pids));
  std::vector<pid_t> pids;
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  ASSERT_EQ(pids.size(), 22u);
  // Two images in one child, and trawler of the third; after veldon's crash, defuser in a new
  // one, which is kept.
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(pids[i], pids[0]) << i;
  EXPECT_NE(pids[7], pids[0]);
  for (std::size_t i = 8; i < 11; ++i) EXPECT_EQ(pids[i], pids[7]) << i;
  // The gzip image in the kept child, its inflated sectors handed over, and the next one there.
  for (std::size_t i = 11; i < 17; ++i) EXPECT_EQ(pids[i], pids[7]) << i;
  // After the hang, a new child; and another for other programs.
  EXPECT_NE(pids[17], pids[7]);
  EXPECT_EQ(pids[18], pids[17]);
  EXPECT_EQ(pids[19], pids[17]);
  EXPECT_NE(pids[20], pids[17]);
  EXPECT_EQ(pids[21], pids[20]);
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

// The kept child is ended at once however it was left: a boot-code Profiler made after it (for
// a record of code the catalogue does not know) has a child of its own that holds the end of its
// requests open, so that it would never see them end.
TEST_F(Worker, AKeptChildEndsAtOnceAfterAProfilerCame) {
  const std::string unknown = testsupport::MakeDiskette(dir, "unknown.img", 360);
  std::vector<std::uint8_t> boot = testsupport::ReadSector(unknown, 0);
  for (std::size_t i = 62; i < 510; ++i) boot[i] = static_cast<std::uint8_t>(i * 37 + 11);
  testsupport::WriteSector(unknown, 0, boot);
  // In a process of its own: the Profiler and its child stay for the process's life.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WorkerOptions options;
    options.keep_runner = true;
    CheckImage(diskette, options);
    const Json line = CheckImage(unknown, options);
    const auto started = std::chrono::steady_clock::now();
    EndRunner();
    const bool soon = std::chrono::steady_clock::now() - started < std::chrono::seconds(2);
    ::_exit(!options.profile                                       ? 2
            : line["records"][0]["boot_code"]["kind"] != "unknown" ? 3
            : soon                                                 ? 0
                                                                   : 4);
  }
  const int status = testsupport::WaitOrKill(pid, std::chrono::seconds(60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A run that hangs takes the rest of the image's time: the runs after it are not started.
TEST_F(Worker, AHangInTheMiddleRunKeepsTheRunsBeforeIt) {
  WorkerOptions options;
  options.linked.veldon = &kHangingVeldon;
  options.time_limit = 2;
  const Json line = CheckImage(diskette, options);
  EXPECT_EQ(line["errors"],
            Json({"veldon A:: stopped at the time limit", "defuser A:: stopped at the time limit"}))
      << line.dump();
  EXPECT_EQ(line["reports"][0]["report"]["outcome"], "clean");
  EXPECT_TRUE(line["reports"][1]["report"].is_null());
  EXPECT_TRUE(line["reports"][2]["report"].is_null());
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A stopped worker (parallel's second stop, a kill of the job) kills the run in progress, removes
// its scratch folder and says that no line is to be written.
TEST_F(Worker, AStopEndsTheRunInProgressAndLeavesNoScratch) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WorkerOptions options;
    options.linked.trawler = &kHanging;
    CatchStopSignals();
    const auto started = std::chrono::steady_clock::now();
    CheckImage(diskette, options);
    const bool soon = std::chrono::steady_clock::now() - started < std::chrono::seconds(20);
    ::_exit(StopRequested() && soon ? 0 : 1);
  }
  for (int i = 0; i < 1000 && std::filesystem::is_empty(scratch); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::is_empty(scratch));
  ::kill(pid, SIGTERM);
  const int status = testsupport::WaitOrKill(pid, std::chrono::seconds(25));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(std::filesystem::is_empty(scratch));
}

}  // namespace
}  // namespace scan

namespace scan {
namespace {

// A program's report as the check reads it: a JSON object is the report; anything else, or one
// nested deeper than any of the programs' (the line would be copied and written by recursion as
// deep), is a run without a report, and says why.
struct ReportText {
  const char* name;
  std::string text;
  const char* failure;  // null: read as the report
};

std::string Nested(int depth, const std::string& inside = "") {
  return "{\"a\":" + std::string(static_cast<std::size_t>(depth - 1), '[') + inside +
         std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
}

void PrintTo(const ReportText& text, std::ostream* out) {
  *out << text.name;
}

class ReadReportTest : public ::testing::TestWithParam<ReportText> {};

TEST_P(ReadReportTest, ReadsAnObjectOfBoundedDepth) {
  ProgramRun run;
  ReadReport(GetParam().text, run);
  if (GetParam().failure == nullptr) {
    ASSERT_TRUE(run.report.has_value()) << run.failure;
    EXPECT_TRUE(run.report->is_object());
    EXPECT_EQ(run.failure, "");
  } else {
    EXPECT_FALSE(run.report.has_value());
    EXPECT_EQ(run.failure, GetParam().failure);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ReadReportTest,
    ::testing::Values(
        ReportText{"object", R"({"schema":1,"outcome":"clean","findings":[]})", nullptr},
        ReportText{"array", "[1,2]", "wrote a report that is not a JSON object"},
        ReportText{"cut_short", R"({"schema":1,"find)", "wrote a report that is not a JSON object"},
        ReportText{"empty", "", "wrote a report that is not a JSON object"},
        ReportText{"as_deep_as_allowed", Nested(64), nullptr},
        ReportText{"brackets_in_strings_are_text", Nested(64, R"("[[[{{{\"[[[")"), nullptr},
        ReportText{"one_level_too_deep", Nested(65), "wrote a report nested deeper than 64 levels"},
        ReportText{"thirty_thousand_deep", Nested(30000),
                   "wrote a report nested deeper than 64 levels"}),
    [](const ::testing::TestParamInfo<ReportText>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace scan
