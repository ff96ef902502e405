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
#include <string>
#include <thread>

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

const pc::ProgramInfo kCrashing{"TRAWLER", "crashes at once", true, &Crash, false};
const pc::ProgramInfo kHanging{"TRAWLER", "never ends", true, &Hang, false};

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
