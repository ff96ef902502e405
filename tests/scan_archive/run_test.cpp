// Whole runs of scan-archive over GNU parallel, with stand-in programs that write reports of the
// real programs' form: one line per image whatever fails, odd names, stop and resume, two hosts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scan-archive/merge.h"
#include "tests/scan_archive/odd_paths.h"
#include "tests/scan_archive/ssh_stand_in.h"
#include "tests/support/images.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadText;
using testsupport::TempDir;

// Stands in for trawler, veldon and defuser: finds "FAKE-<program>" in the image, hangs at
// FAKEHANG, crashes at FAKECRASH, dawdles at FAKESLOW, waits at FAKEWAIT until a file "go" is
// beside it (30 s at most), fills TMPDIR at FAKEFILL (once, while there is no "filled" beside it),
// and logs every image it was given.
const char* kStandIn = R"(#!/bin/bash
prog=${0##*/}
report= img= bios=
while [[ $# -gt 0 ]]; do
  case $1 in
    --report) report=$2; shift 2;;
    --fda) img=$2; bios=0; shift 2;;
    --hda) img=$2; bios=128; shift 2;;
    --memory|--keys) shift 2;;
    --) drive=$2; shift 2;;
    *) shift;;
  esac
done
printf '%s\0' "$img" >> "${0%/*}/seen"
grep -q FAKEHANG "$img" && sleep 100
grep -q FAKECRASH "$img" && kill -SEGV $$
grep -q FAKESLOW "$img" && sleep 0.1
if grep -q FAKEWAIT "$img"; then
  for _ in $(seq 600); do [[ -e ${0%/*}/go ]] && break; sleep 0.05; done
fi
if grep -q FAKEFILL "$img" && [[ ! -e ${0%/*}/filled ]]; then
  : > "${0%/*}/filled"
  dd if=/dev/zero of="$TMPDIR/fill" bs=64k 2>/dev/null
fi
findings=
grep -q "FAKE-$prog" "$img" && findings="{\"virus\":\"Fake $prog\",\"record\":\"boot\",\"bios_drive\":$bios,\"lba\":0}"
outcome=clean
[[ -n $findings ]] && outcome=infected
printf '{"schema":1,"program":"%s","outcome":"%s","end":"program","drives":[],"findings":[%s],"errors":[]}\n' \
  "$prog" "$outcome" "$findings" > "$report"
)";

void WriteText(const std::string& path, const std::string& text, bool executable = false) {
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// The report's lines by path.
std::map<std::string, Json> Lines(const std::string& text) {
  std::map<std::string, Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const Json parsed = Json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << line;
    const auto path = LinePath(parsed);
    EXPECT_TRUE(path.has_value()) << line;
    if (path) {
      EXPECT_TRUE(lines.emplace(*path, parsed).second) << "two lines for " << *path;
    }
  }
  return lines;
}

class ScanRun : public ::testing::Test {
 protected:
  void SetUp() override {
    programs = dir.File("programs");
    archive = dir.File("archive");
    fs::create_directories(programs);
    fs::create_directories(archive);
    WriteText(programs + "/stand-in", kStandIn, true);
    for (const char* p : {"trawler", "veldon", "defuser"}) {
      fs::create_symlink("stand-in", programs + "/" + p);
    }
    WriteSshStandIn(dir.File("ssh"));
  }

  // A 360K diskette holding `mark` in its first sector.
  std::string Diskette(const std::string& name, const std::string& mark = "") {
    const std::string path = archive + "/" + name;
    std::string bytes(368640, '\0');
    std::copy(mark.begin(), mark.end(), bytes.begin() + 3);
    WriteText(path, bytes);
    return path;
  }

  // scan-archive over the archive in a process of its own, two jobs at a time, its report `out`.
  pid_t StartScan(const std::string& out) {
    const std::string command = testsupport::ProgramPath("scan-archive");
    const pid_t pid = ::fork();
    if (pid == 0) {
      const std::string p = programs;
      ::execl(command.c_str(), command.c_str(), "--programs", p.c_str(), "-j", "2", "-o",
              out.c_str(), archive.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  std::string ScanCommand(const std::string& options) const {
    return Quote(testsupport::ProgramPath("scan-archive")) + " --programs " + Quote(programs) +
           " " + options;
  }
  testsupport::CommandResult Scan(const std::string& options) {
    return testsupport::Run(ScanCommand(options));
  }

  TempDir dir;
  std::string programs;
  std::string archive;
};

TEST_F(ScanRun, EveryImageGetsOneLineWhateverFailsAndOddNamesStayExact) {
  const std::vector<std::string> names{
      "clean one.img", "new\nline.img",      "quote's \"here\".img", std::string("latin\xe9.img"),
      "-dash.img",     "$(touch PWNED).img", "semi;colon&.img",      "back\\slash.img"};
  for (const std::string& n : names) Diskette(n);
  Diskette("infected.img", "FAKE-veldon");
  Diskette("hangs.img", "FAKEHANG");
  Diskette("crashes.img", "FAKECRASH");
  WriteText(archive + "/zero.img", "");
  // A folder named like an image is walked, as any other: its images get lines, it gets none.
  fs::create_directory(archive + "/folder.img");
  Diskette("folder.img/inside.img");
  WriteText(archive + "/notes.txt", "not an image");

  const auto started = std::chrono::steady_clock::now();
  const testsupport::CommandResult r =
      Scan("--timeout 2 -o " + Quote(dir.File("out.jsonl")) + " --csv " +
           Quote(dir.File("out.csv")) + " " + Quote(archive));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40));
  EXPECT_EQ(r.exit_code, 1) << r.output;  // something was found
  const std::map<std::string, Json> lines = Lines(ReadText(dir.File("out.jsonl")));

  std::map<std::string, std::string> expected{{"infected.img", "infected"},
                                              {"hangs.img", "error"},
                                              {"crashes.img", "error"},
                                              {"zero.img", "error"},
                                              {"folder.img/inside.img", "clean"}};
  for (const std::string& n : names) expected[n] = "clean";
  std::map<std::string, std::string> got;
  for (const auto& [path, line] : lines) {
    got[path.substr(archive.size() + 1)] = line["outcome"].get<std::string>();
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(fs::exists(archive + "/PWNED"));
  EXPECT_FALSE(fs::exists("PWNED"));

  // Every program was handed exactly the image, as its name is.
  const std::string seen = ReadText(programs + "/seen");
  for (const std::string& n : names) {
    EXPECT_NE(seen.find(archive + "/" + n + '\0'), std::string::npos) << n;
  }
  const Json& inf = lines.at(archive + "/infected.img");
  ASSERT_EQ(inf["findings"].size(), 1u);
  EXPECT_EQ(inf["findings"][0]["program"], "veldon");
  EXPECT_EQ(inf["findings"][0]["virus"], "Fake veldon");
  EXPECT_EQ(inf["reports"].size(), 3u);
  EXPECT_EQ(lines.at(archive + "/hangs.img")["error"], "trawler A:: stopped at the time limit");
  EXPECT_EQ(lines.at(archive + "/crashes.img")["error"], "trawler A:: ended by signal 11");
  EXPECT_EQ(lines.at(archive + "/zero.img")["error"], "empty file (0 bytes)");
  EXPECT_EQ(lines.at(archive + "/latin\xe9.img")["path_hex"], Hex(archive + "/latin\xe9.img"));

  const std::string csv = ReadText(dir.File("out.csv"));
  // The diskettes hold zeros but for the marks: their boot sectors' code is empty (the file's
  // hashes follow).
  const std::string empty = ",empty in boot-record at sector 0,";
  EXPECT_NE(csv.find("\"" + archive + "/new\nline.img\",clean,,,,," + empty), std::string::npos)
      << csv;
  EXPECT_NE(csv.find(archive + "/infected.img,infected,Fake veldon,boot,,," + empty),
            std::string::npos);
  EXPECT_NE(
      csv.find(archive + "/latin\xc3\xa9.img,clean,,,,," + Hex(archive + "/latin\xe9.img") + empty),
      std::string::npos)
      << csv;
}

// A run on this host goes over the built-in pool: with one job the lines come in the order of
// the job list, and the job log has parallel's form, one job per image.
TEST_F(ScanRun, OneJobKeepsTheOrderOfTheListAndTheLogHasEachImage) {
  for (const char* name : {"c.img", "a.img", "e.img", "b.img", "d.img"}) Diskette(name);
  const std::string out = dir.File("out.jsonl");
  const testsupport::CommandResult r = Scan("-j 1 -o " + Quote(out) + " " + Quote(archive));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> listed;
  std::istringstream jobs(ReadText(out + ".jobs"));
  for (std::string job; std::getline(jobs, job, '\0');) listed.push_back(job);
  std::vector<std::string> written;
  std::istringstream lines(ReadText(out));
  for (std::string line; std::getline(lines, line);) {
    written.push_back(LinePath(Json::parse(line)).value_or(""));
  }
  EXPECT_EQ(written.size(), 5u);
  EXPECT_EQ(written, listed);
  std::istringstream log(ReadText(out + ".joblog"));
  std::string heading;
  std::getline(log, heading);
  EXPECT_EQ(heading, "Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand");
  std::size_t jobs_logged = 0;
  for (std::string entry; std::getline(log, entry); ++jobs_logged) {
    EXPECT_NE(entry.find("\t:\t"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\t0\t0\t"), std::string::npos) << entry;  // exit value 0, no signal
    EXPECT_NE(entry.find(" --worker "), std::string::npos) << entry;
    EXPECT_EQ(entry.substr(entry.rfind(' ') + 1), written[jobs_logged]) << entry;
  }
  EXPECT_EQ(jobs_logged, 5u);
}

TEST_F(ScanRun, ExitStatusSaysWhatTheRunFound) {
  Diskette("a.img");
  struct Case {
    const char* what;
    std::string add;
    int exit_code;
  };
  const std::vector<Case> cases{{"all clean", "", 0},
                                {"one that cannot be checked", "zero.img", 2},
                                {"something found", "found.img", 1}};
  for (const Case& c : cases) {
    if (c.add == "zero.img") WriteText(archive + "/zero.img", "");
    if (c.add == "found.img") Diskette("found.img", "FAKE-defuser");
    const testsupport::CommandResult r =
        Scan("-o " + Quote(dir.File("out.jsonl")) + " " + Quote(archive));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.output;
  }
  // A report to a device keeps its job list and log elsewhere (not /dev/null.jobs) and cannot
  // be resumed.
  EXPECT_EQ(Scan("-o /dev/null " + Quote(archive)).exit_code, 1);
  EXPECT_EQ(Scan("--resume -o /dev/null " + Quote(archive)).exit_code, 3);
  // So does a report to a descriptor named as one, though it is open on a file here: no
  // list or log goes beside the link (none can in /proc).
  const std::string out = dir.File("through stdout.jsonl");
  const testsupport::CommandResult r =
      Scan("-o /proc/self/fd/3 " + Quote(archive) + " 3> " + Quote(out));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(Lines(ReadText(out)).size(), 3u);
  // Written through it, after what it held: opened anew and cut short, the lines were written
  // over what standard error had before.
  const std::string log = dir.File("stderr.log");
  EXPECT_EQ(
      testsupport::Run("({ echo first >&2; " + Quote(testsupport::ProgramPath("scan-archive")) +
                       " --no-progress --programs " + Quote(programs) + " -o /dev/stderr " +
                       Quote(archive) + "; } 2>" + Quote(log) + ")")
          .exit_code,
      1);
  const std::string text = ReadText(log);
  EXPECT_EQ(text.rfind("first\n{", 0), 0u) << text;
  std::size_t json_lines = 0;
  for (std::size_t at = text.find("\n{"); at != std::string::npos; at = text.find("\n{", at + 1)) {
    ++json_lines;
  }
  EXPECT_EQ(json_lines, 3u) << text;
  EXPECT_EQ(Scan("--bogus " + Quote(archive)).exit_code, 3);
  EXPECT_EQ(Scan("--resume " + Quote(archive)).exit_code, 3);  // nothing to resume from
}

// A list on standard input, NUL-separated, reaches the same lines as the folder.
TEST_F(ScanRun, ListOnStandardInput) {
  const std::string a = Diskette("new\nline.img");
  const std::string b = Diskette("b.img", "FAKE-trawler");
  WriteText(dir.File("list"), a + '\0' + b + '\0');
  const testsupport::CommandResult r =
      Scan("-0 -o " + Quote(dir.File("list.jsonl")) + " < " + Quote(dir.File("list")));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  const std::map<std::string, Json> from_list = Lines(ReadText(dir.File("list.jsonl")));
  ASSERT_EQ(Scan("-o " + Quote(dir.File("dir.jsonl")) + " " + Quote(archive)).exit_code, 1);
  EXPECT_EQ(from_list, Lines(ReadText(dir.File("dir.jsonl"))));
  EXPECT_EQ(from_list.size(), 2u);
}

// A summary to a pipe (as to /dev/null or /dev/stderr) is written into it: a rename over the
// name put a regular file where the pipe, or as root the device node, was. A pipe that nobody
// reads is an output that cannot be written (exit 3).
TEST_F(ScanRun, ACsvToAPipeIsWrittenIntoNeverReplaced) {
  Diskette("b.img", "FAKE-trawler");
  const std::string pipe = dir.File("summary.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string scan = "-o " + Quote(dir.File("out.jsonl")) + " --csv " + Quote(pipe) + " " +
                           Quote(archive) + " 2>&1";
  testsupport::CommandResult r = Scan(scan);
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_NE(r.output.find("cannot write " + pipe + ": no process reads it"), std::string::npos)
      << r.output;
  EXPECT_TRUE(fs::is_fifo(pipe));

  // Read here: the summary fits in the pipe, and the writer's close ends it.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  r = Scan(scan);
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_TRUE(fs::is_fifo(pipe));
  std::string csv;
  char chunk[4096];
  for (ssize_t n; (n = ::read(reader, chunk, sizeof chunk)) > 0;) {
    csv.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(reader);
  EXPECT_EQ(
      csv.rfind(
          "path,outcome,viruses,records,error,record_findings,path_hex,boot_code,md5,sha256\r\n",
          0),
      0u)
      << csv;
  EXPECT_NE(csv.find(archive + "/b.img,infected,"), std::string::npos) << csv;
}

// Links planted under the names of the report, its job list and log and the summary are
// replaced, never written through; a resumed run replaces its report the same way. A report to a
// FIFO that nobody reads is an output that cannot be written (exit 3), not a wait for ever.
TEST_F(ScanRun, OutputsReplaceALinkUnderTheirNameNeverWriteThroughIt) {
  Diskette("b.img", "FAKE-trawler");
  const std::string out = dir.File("out.jsonl");
  // The report, its job list and log, parallel's stderr beside the log, and the summary.
  const std::vector<std::string> names = {out, out + ".jobs", out + ".joblog",
                                          out + ".joblog.stderr", dir.File("out.csv")};
  for (const std::string resume : {"", "--resume "}) {
    SCOPED_TRACE(resume);
    // A resumed run reads the report and the job list of the first: only the others are links
    // then. Its report holds a line cut short, so that the image is checked again.
    const std::size_t first_link = resume.empty() ? 0 : 2;
    if (!resume.empty()) WriteText(out, R"({"path":"cut sh)");
    std::vector<std::string> victims;
    for (std::size_t i = first_link; i < names.size(); ++i) {
      victims.push_back(dir.File("victim" + std::to_string(i)));
      WriteText(victims.back(), "victim\n");
      fs::remove(names[i]);
      fs::create_symlink(victims.back(), names[i]);
    }
    const testsupport::CommandResult r =
        Scan(resume + "-o " + Quote(out) + " --csv " + Quote(dir.File("out.csv")) + " " +
             Quote(archive) + " 2>&1");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    for (const std::string& victim : victims) EXPECT_EQ(ReadText(victim), "victim\n") << victim;
    for (const std::string& name : names) EXPECT_FALSE(fs::is_symlink(name)) << name;
    EXPECT_EQ(Lines(ReadText(out)).size(), 1u);
    EXPECT_NE(ReadText(dir.File("out.csv")).find(archive + "/b.img,infected,"), std::string::npos);
  }

  const std::string pipe = dir.File("report.pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const testsupport::CommandResult r = Scan("-o " + Quote(pipe) + " " + Quote(archive) + " 2>&1");
  EXPECT_EQ(r.exit_code, 3) << r.output;
  EXPECT_EQ(r.output, "scan-archive: cannot write " + pipe + ": no process reads it\n");
  EXPECT_TRUE(fs::is_fifo(pipe));
}

// What may lie under the name of a report's lock file when a run starts, and what the run then
// does: a file left by a run that was killed holds no lock, and the run goes on (removing it at
// its end); a link, a folder or a file with a second name is refused before anything is written,
// and what it leads to is left as it was.
struct PlantedLock {
  const char* name;
  // Puts something under `lock`; `victim` is a file of the user's that a link may lead to.
  void (*plant)(const std::string& lock, const std::string& victim);
  const char* refusal;  // the end of the line of a refused run; null: the run goes on
};

void PrintTo(const PlantedLock& planted, std::ostream* out) {
  *out << planted.name;
}

void StaleLock(const std::string& lock, const std::string&) {
  // The PID of a run that is gone: a process that was started and killed.
  const pid_t gone = ::fork();
  if (gone == 0) {
    ::pause();
    ::_exit(0);
  }
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  WriteText(lock, std::to_string(gone) + "\n");
}

const PlantedLock kPlantedLocks[] = {
    {"nothing", [](const std::string&, const std::string&) {}, nullptr},
    {"stale_file_of_a_killed_run", StaleLock, nullptr},
    {"symbolic_link",
     [](const std::string& lock, const std::string& victim) { fs::create_symlink(victim, lock); },
     "it is a symbolic link, which is not followed"},
    {"dangling_symbolic_link",
     [](const std::string& lock, const std::string& victim) {
       fs::create_symlink(victim + ".new", lock);
     },
     "it is a symbolic link, which is not followed"},
    {"hard_link",
     [](const std::string& lock, const std::string& victim) { fs::create_hard_link(victim, lock); },
     "it is a hard link to another file"},
    {"folder", [](const std::string& lock, const std::string&) { fs::create_directory(lock); },
     "it is a folder"},
    {"fifo",
     [](const std::string& lock, const std::string&) {
       ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
     },
     "it is not a regular file"},
};

class ReportLockTest : public ScanRun, public ::testing::WithParamInterface<PlantedLock> {};

TEST_P(ReportLockTest, WhatLiesUnderTheLockFileName) {
  const PlantedLock& planted = GetParam();
  Diskette("b.img", "FAKE-trawler");
  const std::string out = dir.File("out.jsonl");
  const std::string lock = dir.File(".out.jsonl.lock");
  const std::string victim = dir.File("victim");
  WriteText(victim, "victim\n");
  WriteText(out, "the last run's report\n");
  for (const std::string resume : {"", "--resume "}) {
    SCOPED_TRACE(resume);
    if (!fs::exists(fs::symlink_status(lock))) planted.plant(lock, victim);
    const testsupport::CommandResult r =
        Scan(resume + "-o " + Quote(out) + " " + Quote(archive) + " 2>&1");
    EXPECT_EQ(ReadText(victim), "victim\n");
    EXPECT_FALSE(fs::exists(victim + ".new"));
    if (planted.refusal == nullptr) {
      EXPECT_EQ(r.exit_code, 1) << r.output;
      EXPECT_EQ(Lines(ReadText(out)).size(), 1u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(lock))) << "the lock file was left behind";
    } else {
      EXPECT_EQ(r.exit_code, 3) << r.output;
      EXPECT_EQ(r.output, "scan-archive: cannot lock the report " + out + ": " + lock + ": " +
                              planted.refusal + "\n");
      EXPECT_EQ(ReadText(out), "the last run's report\n");
      EXPECT_FALSE(fs::exists(programs + "/seen")) << "a refused run checked images";
      EXPECT_TRUE(fs::exists(fs::symlink_status(lock)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Planted, ReportLockTest, ::testing::ValuesIn(kPlantedLocks),
                         [](const ::testing::TestParamInfo<PlantedLock>& i) {
                           return std::string(i.param.name);
                         });

// Runs given the same report at once: the first holds it to its end; every other, a resume
// included, is turned away at once with exit 3 and the first's PID, before it starts a check or
// touches a file, and the first's report is whole.
TEST_F(ScanRun, ASecondRunOnTheSameReportIsRefusedAtOnceNamingTheFirst) {
  Diskette("waits.img", "FAKEWAIT");
  for (int i = 0; i < 8; ++i) Diskette("d" + std::to_string(i) + ".img", "FAKE-veldon");
  const std::string out = dir.File("out.jsonl");
  const pid_t first = StartScan(out);
  ASSERT_GT(first, 0);
  // The first run is checking the image that waits.
  const std::string seen = programs + "/seen";
  for (int i = 0; i < 1000 && ReadText(seen).find("waits.img") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(ReadText(seen).find("waits.img"), std::string::npos);
  const std::string checks = ReadText(seen);
  const std::string report = ReadText(out);
  const std::string refused = "scan-archive: the report " + out +
                              " is in use by another run (process " + std::to_string(first) +
                              "); this run did not start\n";
  for (const std::string& other :
       std::vector<std::string>{"", "--resume ", "--csv " + Quote(dir.File("s.csv")) + " "}) {
    SCOPED_TRACE(other);
    const auto started = std::chrono::steady_clock::now();
    const testsupport::CommandResult r =
        Scan(other + "-o " + Quote(out) + " " + Quote(archive) + " 2>&1");
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_EQ(r.output, refused);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  }
  // Nothing of theirs: no check, no summary, the report as the first run has it.
  EXPECT_EQ(ReadText(seen).substr(0, checks.size()), checks);
  EXPECT_EQ(ReadText(out).substr(0, report.size()), report);
  EXPECT_FALSE(fs::exists(dir.File("s.csv")));

  WriteText(programs + "/go", "");
  const int status = testsupport::WaitOrKill(first, std::chrono::seconds(120));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Lines(ReadText(out)).size(), 9u);
  EXPECT_FALSE(fs::exists(dir.File(".out.jsonl.lock")));
  // Once it has ended, the report is free again.
  const testsupport::CommandResult again = Scan("-o " + Quote(out) + " " + Quote(archive));
  EXPECT_EQ(again.exit_code, 1) << again.output;
}

// Every path meant as an image gets exactly one line, with what it is and why it was not checked,
// in a folder walked and named on the command line alike; the FIFO is never opened. Denied the
// right to read what it may not (as root: setpriv drops it), the run cannot read g.img.
TEST_F(ScanRun, EveryPathMeantAsAnImageGetsOneLineWhateverItIs) {
  const std::vector<OddPath> paths = MakeOddPaths(dir.path().string());
  std::string denied;
  if (::geteuid() == 0) {
    denied = "setpriv --bounding-set=-dac_override,-dac_read_search ";
    if (testsupport::Run(denied + "true").exit_code != 0) {
      std::cout << "[ SKIPPED  ] g.img: root reads it, and setpriv cannot drop that right here\n";
      denied = "no";
    }
  }
  FifoWatch fifo(archive + "/a.img");
  std::string named;
  for (const OddPath& p : paths) {
    if (p.walked != Walked::kNothing) named += " " + Quote(archive + "/" + p.name);
  }
  struct Case {
    const char* what;
    std::string paths;
  };
  for (const Case& c : {Case{"the folder walked", Quote(archive)}, Case{"each named", named}}) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.File(std::string(c.what) + ".jsonl");
    const testsupport::CommandResult r = testsupport::Run(
        (denied == "no" ? "" : denied) + ScanCommand("-o " + Quote(out) + " " + c.paths));
    EXPECT_EQ(r.exit_code, 2) << r.output;  // nothing found, some not checked
    const std::map<std::string, Json> lines = Lines(ReadText(out));
    std::size_t expected = 0;
    for (const OddPath& p : paths) {
      const auto it = lines.find(archive + "/" + p.name);
      if (p.walked == Walked::kNothing) {
        EXPECT_EQ(it, lines.end()) << p.name;
        continue;
      }
      ++expected;
      if (it == lines.end()) {
        ADD_FAILURE() << "no line for " << p.name;
        continue;
      }
      const Json& line = it->second;
      // Named on the command line, a link is followed wherever it leads: the user asked.
      std::string error = p.walked == Walked::kLinkOut && c.paths == named ? "" : p.error;
      if (p.unreadable && denied == "no") error.clear();
      EXPECT_EQ(line["outcome"], error.empty() ? "clean" : "error") << p.name << ": " << line;
      const std::string said = line["error"].is_string() ? line["error"].get<std::string>() : "";
      EXPECT_EQ(said.substr(0, error.size()), error) << p.name;
      EXPECT_EQ(line["target"], p.target.empty() ? Json(nullptr) : Json(p.target)) << p.name;
    }
    EXPECT_EQ(lines.size(), expected);
  }
  EXPECT_FALSE(fifo.Opened()) << "the FIFO was opened";
}

// The summary is UTF-8 whatever the names' bytes: each byte that is not UTF-8 as the report's
// path gives it (U+0080 to U+00FF), the exact bytes in path_hex at the end of the row; commas,
// quotes and line breaks quoted as RFC 4180 asks.
TEST_F(ScanRun, TheCsvIsUtf8WithEveryNameExactInPathHex) {
  struct Case {
    std::string name;
    std::string field;  // the path's field in the row, after the archive's folder
    std::string hex;    // of the whole name, when it is not UTF-8
  };
  const std::string a = archive + "/";
  const std::vector<Case> cases{
      {"comma,name.img", "\"" + a + "comma,name.img\"", ""},
      {"new\nline.img", "\"" + a + "new\nline.img\"", ""},
      {"plain.img", a + "plain.img", ""},
      {"quote\"name.img", "\"" + a + "quote\"\"name.img\"", ""},
      {"\xff\xfe.img", a + "\xc3\xbf\xc3\xbe.img", Hex(a) + "fffe2e696d67"},
  };
  std::string expected =
      "path,outcome,viruses,records,error,record_findings,path_hex,boot_code,md5,sha256\r\n";
  for (const Case& c : cases) {
    const std::string image = Diskette(c.name);
    // The diskettes hold zeros: their boot sectors' code is empty.
    expected += c.field + ",clean,,,,," + c.hex + ",empty in boot-record at sector 0," +
                testsupport::SumOf("md5sum", image) + "," + testsupport::SumOf("sha256sum", image) +
                "\r\n";
  }
  const std::string csv = dir.File("out.csv");
  const testsupport::CommandResult r =
      Scan("-o " + Quote(dir.File("out.jsonl")) + " --csv " + Quote(csv) + " " + Quote(archive));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(ReadText(csv), expected);
  EXPECT_EQ(testsupport::Run("iconv -f UTF-8 -t UTF-8 " + Quote(csv) + " >/dev/null").exit_code, 0);
  // The report's path, read as JSON, is the CSV's text.
  const Json line = Lines(ReadText(dir.File("out.jsonl"))).at(a + "\xff\xfe.img");
  EXPECT_EQ(line["path"], a + "\xc3\xbf\xc3\xbe.img");
}

// A private tmpfs of `size` at `folder` for `command` (in a mount namespace of its own, which
// goes with it), filled first when asked. Empty when this user cannot mount one.
std::string InTmpfs(const std::string& folder, const std::string& size, bool filled,
                    const std::string& command) {
  std::filesystem::create_directories(folder);
  const std::string mount = "mount -t tmpfs -o size=" + size + " tmpfs " + Quote(folder);
  const std::string in_namespace = "unshare -m --propagation private sh -c ";
  if (testsupport::Run(in_namespace + Quote(mount)).exit_code != 0) return "";
  return in_namespace + Quote(mount + " && " +
                              (filled ? "{ dd if=/dev/zero of=" + Quote(folder + "/fill") +
                                            " bs=64k; true; } " + "2>/dev/null && "
                                      : "") +
                              "TMPDIR=" + Quote(folder) + " " + command);
}

// A scratch folder (TMPDIR) that cannot take the checks' files stops the run before it starts:
// one line that names the folder and why, exit 3, and nothing written or checked.
TEST_F(ScanRun, AScratchFolderThatCannotBeUsedStopsTheRunBeforeItStarts) {
  Diskette("a.img");
  Diskette("b.img", "FAKE-trawler");
  WriteText(dir.File("a file"), "");
  struct Case {
    const char* what;
    std::string folder;
    std::string why;
    std::string tmpfs_size;  // "" : no tmpfs; else one of this size (only where one can be had)
    bool filled;
  };
  const std::vector<Case> cases{
      {"a file", dir.File("a file"), "Not a directory", "", false},
      {"no such folder", dir.File("missing"), "No such file or directory", "", false},
      {"too little room", dir.File("small"), "only 1.0 MiB free, at least 4 MiB needed", "1m",
       false},
      {"full", dir.File("full"), "No space left on device", "1m", true},
  };
  const std::string out = dir.File("out.jsonl");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string scan = ScanCommand("-o " + Quote(out) + " " + Quote(archive));
    std::string command = "TMPDIR=" + Quote(c.folder) + " " + scan;
    if (!c.tmpfs_size.empty()) {
      command = InTmpfs(c.folder, c.tmpfs_size, c.filled, scan);
      if (command.empty()) {
        std::cout << "[ SKIPPED  ] " << c.what << ": no tmpfs can be mounted here\n";
        continue;
      }
    }
    const testsupport::CommandResult r = testsupport::Run(command);
    EXPECT_EQ(r.exit_code, 3) << r.output;
    EXPECT_EQ(r.output, "scan-archive: the scratch folder " + c.folder +
                            " cannot be used: " + c.why + " (TMPDIR names another)\n");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(programs + "/seen"));
  }
}

// A scratch folder that fills during the run stops it with the same one line and exit 3: the
// checks in progress are no answer about their images and get no line, and a resume checks them.
TEST_F(ScanRun, AScratchFolderThatFillsStopsTheRunAndAResumeGoesOn) {
  for (int i = 0; i < 16; ++i) Diskette("disk " + std::to_string(i) + ".img", "FAKESLOW");
  Diskette("fills.img", "FAKEFILL");
  const std::string scratch = dir.File("scratch");
  const std::string out = dir.File("out.jsonl");
  const std::string scan = ScanCommand("-j 2 --batch 1 -o " + Quote(out) + " " + Quote(archive));
  const std::string command = InTmpfs(scratch, "8m", false, scan);
  if (command.empty()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const testsupport::CommandResult r = testsupport::Run(command);
  EXPECT_EQ(r.exit_code, 3) << r.output;
  const std::string start = "scan-archive: the scratch folder " + scratch + " cannot be used: ";
  const std::string end = " (TMPDIR names another); go on with the same command and --resume\n";
  EXPECT_EQ(r.output.rfind(start, 0), 0u) << r.output;
  EXPECT_GT(r.output.size(), start.size() + end.size()) << r.output;
  EXPECT_EQ(r.output.substr(r.output.size() - std::min(r.output.size(), end.size())), end);
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
  ASSERT_TRUE(fs::exists(programs + "/filled"));
  const std::map<std::string, Json> part = Lines(ReadText(out));
  EXPECT_LT(part.size(), 17u);
  for (const auto& [path, line] : part) EXPECT_EQ(line["outcome"], "clean") << path;

  // With room again (a new tmpfs), the resume checks the rest.
  const testsupport::CommandResult resumed = testsupport::Run(
      InTmpfs(scratch, "8m", false,
              ScanCommand("--resume -j 2 --batch 1 -o " + Quote(out) + " " + Quote(archive))));
  EXPECT_EQ(resumed.exit_code, 0) << resumed.output;
  const std::map<std::string, Json> whole = Lines(ReadText(out));
  EXPECT_EQ(whole.size(), 17u);
  for (const auto& [path, line] : whole) EXPECT_EQ(line["outcome"], "clean") << path;
}

class ScanRunArchive : public ScanRun {
 protected:
  void SetUp() override {
    ScanRun::SetUp();
    for (int i = 0; i < 40; ++i) {
      Diskette("disk " + std::to_string(i) + ".img",
               i % 5 == 0 ? "FAKESLOW FAKE-trawler" : "FAKESLOW");
    }
    Diskette("odd\nname.img", "FAKESLOW FAKE-defuser");
    WriteText(archive + "/zero.img", "");
    const testsupport::CommandResult r =
        Scan("-o " + Quote(dir.File("whole.jsonl")) + " " + Quote(archive));
    EXPECT_EQ(r.exit_code, 1) << r.output;
    whole = Lines(ReadText(dir.File("whole.jsonl")));
    EXPECT_EQ(whole.size(), 42u);
  }
  std::map<std::string, Json> whole;
};

TEST_F(ScanRunArchive, AStoppedRunResumedGivesTheSameReport) {
  const std::string out = dir.File("part.jsonl");
  const pid_t pid = StartScan(out);
  ASSERT_GT(pid, 0);
  // Stop it when about a quarter of the images are done.
  for (int i = 0; i < 400; ++i) {
    const std::string text = ReadText(out);
    if (std::count(text.begin(), text.end(), '\n') >= 10) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGTERM);
  const int status = testsupport::WaitOrKill(pid, std::chrono::seconds(120));
  ASSERT_GE(status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::size_t part = Lines(ReadText(out)).size();
  EXPECT_GE(part, 10u);
  EXPECT_LT(part, 42u);

  // A line cut short (as by a power cut) is checked again too.
  { std::ofstream(out, std::ios::app) << R"({"path":"cut sh)"; }
  const testsupport::CommandResult r = Scan("--resume -o " + Quote(out) + " --csv " +
                                            Quote(dir.File("part.csv")) + " " + Quote(archive));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(Lines(ReadText(out)), whole);
  const std::string csv = ReadText(dir.File("part.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\r'), 43);  // heading and 42 rows
}

// The report is what a resume goes by: images whose lines are missing are checked again even
// where parallel's job log says their jobs ended (a stop between the two leaves just that).
TEST_F(ScanRunArchive, AResumeChecksWhatTheReportLacksWhateverTheJobLogSays) {
  const std::string out = dir.File("part.jsonl");
  for (const char* own : {".jobs", ".joblog"}) {
    std::filesystem::copy_file(dir.File("whole.jsonl") + own, out + own);
  }
  std::istringstream lines(ReadText(dir.File("whole.jsonl")));
  std::string kept;
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    if (n % 7 != 3) kept += line + "\n";
  }
  WriteText(out, kept);
  ASSERT_LT(Lines(kept).size(), whole.size());
  const testsupport::CommandResult r = Scan("--resume -o " + Quote(out) + " " + Quote(archive));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(Lines(ReadText(out)), whole);
}

TEST_F(ScanRunArchive, TwoHostsGiveTheSameReport) {
  const std::string out = dir.File("hosts.jsonl");
  const testsupport::CommandResult r =
      Scan("--ssh " + Quote(dir.File("ssh")) + " -S 4/: -S 4/second-host -o " + Quote(out) + " " +
           Quote(archive));
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_EQ(Lines(ReadText(out)), whole);
  EXPECT_NE(ReadText(dir.File("hosts")).find("second-host"), std::string::npos);
}

}  // namespace
}  // namespace scan
