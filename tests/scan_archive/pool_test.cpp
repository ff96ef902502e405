// The built-in pool: long-lived workers, one image each at a time; a worker that dies or hangs
// loses only the image in its hands, a new one takes the rest, the stops end the run in order.
#include "scan-archive/pool.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "scan-archive/merge.h"
#include "tests/support/images.h"

namespace scan {
namespace {

namespace fs = std::filesystem;

// Stands in for trawler, veldon and defuser (the worker starts them, --programs): a clean report
// for every image, but for a mark in its name: POOLKILL kills the worker, POOLFREEZE stops it,
// POOLSLOW takes a while, POOLLONG takes longer than any test; an image that holds POOLSTEP (a
// member of an archive, whose file has a name of its own) takes a tenth of a second.
const char* kStandIn = R"(#!/bin/bash
prog=${0##*/}
report= img=
while [[ $# -gt 0 ]]; do
  case $1 in
    --report) report=$2; shift 2;;
    --fda|--hda) img=$2; shift 2;;
    *) shift;;
  esac
done
case $img in
  *POOLKILL*) kill -KILL $PPID; exit 1;;
  *POOLFREEZE*) kill -STOP $PPID;;
  *POOLSLOW*) sleep 0.3;;
  *POOLLONG*) sleep 30;;
esac
grep -q POOLSTEP "$img" && sleep 0.1
[[ $img == *POOLWHERE* ]] && grep Cpus_allowed_list /proc/self/status > "$img.$prog.where"
printf '{"schema":1,"program":"%s","outcome":"clean","end":"program","drives":[],"findings":[],"errors":[]}\n' \
  "$prog" > "$report"
)";

struct Recorded {
  std::vector<std::string> lines;  // the images of the lines, in order
  std::vector<std::string> rows;   // the same of the rows
  struct Job {
    std::string image;
    std::size_t bytes;
    int signal;
  };
  std::vector<Job> done;
  std::string scratch;  // why a worker's scratch folder failed
};

class Sink : public PoolSink {
 public:
  explicit Sink(Recorded& recorded) : recorded_(recorded) {}
  void Line(const std::string& line, const std::string& row) override {
    const Json parsed = Json::parse(line);
    const Json parsed_row = Json::parse(row);
    recorded_.lines.push_back(LinePath(parsed).value_or("?"));
    recorded_.rows.push_back(LinePath(parsed_row).value_or("?"));
    EXPECT_TRUE(parsed.contains("reports"));
    EXPECT_FALSE(parsed_row.contains("reports"));
    EXPECT_EQ(parsed_row["outcome"], parsed["outcome"]);
    if (on_line) on_line();
  }
  void Done(const std::string& image, double, double, std::size_t bytes, int signal) override {
    recorded_.done.push_back({image, bytes, signal});
  }
  void ScratchFolderFailed(const std::string& why) override { recorded_.scratch = why; }
  std::function<void()> on_line;

 private:
  Recorded& recorded_;
};

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The workers' scratch folders, private to the test, so that what a run leaves is seen.
    scratch = dir.File("scratch");
    fs::create_directories(scratch);
    ::setenv("TMPDIR", scratch.c_str(), 1);
    programs = dir.File("programs");
    fs::create_directories(programs);
    std::ofstream(programs + "/stand-in") << kStandIn;
    fs::permissions(programs + "/stand-in", fs::perms::owner_all);
    for (const char* p : {"trawler", "veldon", "defuser"}) {
      fs::create_symlink("stand-in", programs + "/" + p);
    }
    options.worker = {testsupport::ProgramPath("scan-archive"),
                      "--worker",
                      "--timeout",
                      "20",
                      "--programs",
                      programs,
                      "--serve",
                      "--"};
  }

  std::vector<std::string> Images(const std::vector<std::string>& names) {
    std::vector<std::string> paths;
    for (const std::string& name : names) {
      paths.push_back(dir.File(name));
      std::ofstream(paths.back(), std::ios::binary) << std::string(368640, '\0');
    }
    return paths;
  }

  Recorded Run(const std::vector<std::string>& images) {
    Recorded recorded;
    Sink sink(recorded);
    sink.on_line = on_line;
    std::string why;
    EXPECT_TRUE(RunPool(images, options, sink, stops, why)) << why;
    // Every worker was reaped.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    return recorded;
  }

  void TearDown() override { ::unsetenv("TMPDIR"); }

  testsupport::TempDir dir;
  std::string scratch;
  std::string programs;
  PoolOptions options;
  volatile sig_atomic_t stops = 0;
  std::function<void()> on_line;
};

TEST_F(Pool, OneWorkerGivesTheLinesInTheOrderOfTheList) {
  const std::vector<std::string> images = Images({"d.img", "a.img", "c.img", "b.img", "e.img"});
  const Recorded r = Run(images);
  EXPECT_EQ(r.lines, images);
  EXPECT_EQ(r.rows, images);
  ASSERT_EQ(r.done.size(), images.size());
  for (const Recorded::Job& job : r.done) EXPECT_GT(job.bytes, 0u) << job.image;
}

TEST_F(Pool, EveryImageHasOneLineWhateverTheWorkers) {
  options.workers = 3;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(std::to_string(i) + ".img");
  const std::vector<std::string> images = Images(names);
  Recorded r = Run(images);
  std::sort(r.lines.begin(), r.lines.end());
  std::vector<std::string> sorted = images;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(r.lines, sorted);
}

// A worker that ends with an image in its hands (killed, or frozen and killed at the backstop)
// loses that image only: it is told as done without a line, and a new worker takes the rest.
TEST_F(Pool, AWorkerThatDiesOrHangsLosesOnlyItsImage) {
  for (const char* mark : {"POOLKILL", "POOLFREEZE"}) {
    SCOPED_TRACE(mark);
    options.backstop = 1;
    const std::vector<std::string> images =
        Images({"a.img", std::string("b-") + mark + ".img", "c.img", "d.img"});
    const auto started = std::chrono::steady_clock::now();
    const Recorded r = Run(images);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(r.lines, (std::vector<std::string>{images[0], images[2], images[3]}));
    ASSERT_EQ(r.done.size(), 4u);
    EXPECT_EQ(r.done[1].image, images[1]);
    EXPECT_EQ(r.done[1].bytes, 0u);
    EXPECT_EQ(r.done[1].signal, SIGKILL);
    // The killed worker's scratch folder went with the run.
    EXPECT_TRUE(fs::is_empty(scratch)) << fs::directory_iterator(scratch)->path();
  }
}

// The processors this process may use, as the kernel lists them ("0-3,6").
std::string AllowedList(const std::string& status = "/proc/self/status") {
  std::ifstream in(status);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) return line.substr(line.find_last_of(" \t") + 1);
  }
  return "";
}

// On four processors or more the run keeps the last to itself while the pool runs and each
// worker, with the programs it starts, is held to one of the others; the run may use them all
// again after.
TEST_F(Pool, WorkersAreHeldToAProcessorEachAndTheRunKeepsOne) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  if (processors.size() < 4) GTEST_SKIP() << "fewer than four processors to place workers on";
  const std::string before = AllowedList();
  options.workers = DefaultWorkers(processors.size());
  EXPECT_EQ(options.workers, processors.size() - 1);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < 3 * options.workers; ++i) {
    names.push_back("POOLWHERE-" + std::to_string(i) + ".img");
  }
  std::string seen_by_run;
  on_line = [&] {
    if (seen_by_run.empty()) seen_by_run = AllowedList();
  };
  const Recorded r = Run(Images(names));
  EXPECT_EQ(r.lines.size(), names.size());
  EXPECT_EQ(seen_by_run, std::to_string(processors.back()));
  std::set<std::string> used;
  for (const std::string& name : names) {
    for (const char* program : {"trawler", "veldon", "defuser"}) {
      const std::string where = dir.File(name + "." + program + ".where");
      std::ifstream in(where);
      std::string line;
      ASSERT_TRUE(std::getline(in, line)) << where;
      const std::string cpu = line.substr(line.find_last_of(" \t") + 1);
      EXPECT_EQ(cpu.find_first_of(",-"), std::string::npos) << line;  // one processor
      EXPECT_NE(cpu, std::to_string(processors.back())) << line;
      used.insert(cpu);
    }
  }
  EXPECT_GT(used.size(), 1u);
  EXPECT_EQ(AllowedList(), before);

  // A pool of fewer workers is not placed: held to the first processors, it would leave the
  // others idle.
  options.workers = 2;
  const std::vector<std::string> few = Images({"POOLWHERE-few-a.img", "POOLWHERE-few-b.img"});
  EXPECT_EQ(Run(few).lines.size(), 2u);
  for (const std::string& image : few) {
    std::ifstream in(image + ".trawler.where");
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << image;
    EXPECT_EQ(line.substr(line.find_last_of(" \t") + 1), before) << line;
  }
}

// An archive's members are checked one after the other, each well within the backstop, all of
// them past it: the worker tells the pool after each, and is not taken for one that hangs.
TEST_F(Pool, AnArchiveLongerThanTheBackstopInAllKeepsItsWorker) {
  options.backstop = 1;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back(std::to_string(i) + ".img");
    std::string image(368640, '\0');
    image.replace(4096, 8, "POOLSTEP");
    std::ofstream(dir.File(names.back()), std::ios::binary) << image;
  }
  std::string words;
  for (const std::string& name : names) words += " " + name;
  testsupport::MustRun("cd " + testsupport::Quote(dir.path().string()) + " && tar cf set.tar" +
                       words);
  const auto started = std::chrono::steady_clock::now();
  const Recorded r = Run({dir.File("set.tar")});
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  std::vector<std::string> members;
  for (const std::string& name : names) members.push_back(dir.File("set.tar") + "!" + name);
  EXPECT_EQ(r.lines, members);
  EXPECT_EQ(r.rows, members);
  ASSERT_EQ(r.done.size(), 1u);
  EXPECT_GT(r.done[0].bytes, 0u);
  EXPECT_EQ(r.done[0].signal, 0);
}

TEST_F(Pool, TheFirstStopHandsOutNoMoreImagesAndTheChecksUnderWayEnd) {
  options.workers = 2;
  std::vector<std::string> names{"fast.img"};
  for (int i = 0; i < 6; ++i) names.push_back("POOLSLOW-" + std::to_string(i) + ".img");
  const std::vector<std::string> images = Images(names);
  on_line = [this] { stops = 1; };
  const Recorded r = Run(images);
  // The fast image, and the slow one the other worker had.
  EXPECT_EQ(r.lines, (std::vector<std::string>{images[0], images[1]}));
}

TEST_F(Pool, TheSecondStopEndsTheChecksUnderWayWithoutTheirLines) {
  options.workers = 2;
  const std::vector<std::string> images = Images({"fast.img", "POOLLONG.img", "more.img"});
  on_line = [this] { stops = 2; };
  const auto started = std::chrono::steady_clock::now();
  const Recorded r = Run(images);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(r.lines, (std::vector<std::string>{images[0]}));
  ASSERT_EQ(r.done.size(), 1u);
}

TEST_F(Pool, AWorkerThatCannotStartIsSaid) {
  options.worker = {dir.File("no-such-worker")};
  Recorded recorded;
  Sink sink(recorded);
  std::string why;
  EXPECT_FALSE(RunPool(Images({"a.img"}), options, sink, stops, why));
  EXPECT_EQ(why, "No such file or directory");
}

}  // namespace
}  // namespace scan
