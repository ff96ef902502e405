// The fault and crash matrix over a real binary under strace, its cases run several at a time.
#include "tests/support/fault_matrix.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/images.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// The calls of every writing path: opening, writing, flushing and renaming files.
const std::vector<std::string> kCalls = {"openat",    "write",  "pwrite64", "fsync",
                                         "fdatasync", "rename", "renameat", "renameat2"};
// The calls that a full disk fails as well as a failing one.
const std::vector<std::string> kSpaceCalls = {"write", "pwrite64"};

// A journal no longer than its header holds no change: a run killed while making it.
constexpr std::size_t kJournalHeaderBytes = 100;
// The undo key that seals the journals, made in the case's state folder at the run's first write.
constexpr const char* kUndoKey = "state/bootav/undo.key";

// How many times a case is tried before a fault that keeps meeting other calls is a finding.
constexpr int kAttempts = 4;

// Far more than a run takes under strace and the sanitizers; only a hang reaches it.
constexpr const char* kRunLimit = "timeout -k 5 60 ";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); !from.empty() && at != std::string::npos;
       at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The run in folder `dir` under `strace` (its options and the faults to inject), stdout and
// stderr together.
CommandResult RunIn(const FaultRun& run, const std::string& dir, const std::string& strace) {
  // LeakSanitizer cannot work under ptrace.
  std::string command = "cd " + Quote(dir + "/work") +
                        " && XDG_STATE_HOME=" + Quote(dir + "/state") +
                        " ASAN_OPTIONS=detect_leaks=0 " + kRunLimit + strace + " " +
                        Quote(ProgramPath(run.program)) + " --undo " + Quote(dir + "/run.undo");
  for (const std::string& a : run.args) command += " " + Quote(Replace(a, "@/", dir + "/"));
  CommandResult result = Run("{ " + command + " </dev/null; }");
  // What strace says of its own (where a -P path leads) is no part of the run's output.
  std::string output;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("strace: ")) output += line + "\n";
  }
  if (!result.output.ends_with("\n") && !output.empty()) output.pop_back();
  result.output = output;
  return result;
}

void Fresh(const std::string& first, const std::string& dir, const FaultRun& run) {
  fs::remove_all(dir);
  fs::create_directories(dir + "/work");
  fs::create_directories(dir + "/state");
  for (const std::string& f : run.images) fs::copy_file(first + "/" + f, dir + "/" + f);
}

// Every file under `dir`, as paths relative to it.
std::vector<std::string> FilesUnder(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Case {
  std::string call;
  int nth = 0;       // the call's place among all calls of its name in the run without faults
  int touching = 0;  // its place among those that touch the run's files
  // An open of a path that every run names alike ("@" for the folder): the fault goes to the
  // `path_nth`th open of that path alone (strace -P), whatever else the run opens.
  std::string only_path;
  int path_nth = 0;
  std::string fault;  // "EIO", "ENOSPC" or "SIGKILL"
  std::string Name() const { return call + " #" + std::to_string(nth) + " " + fault; }
};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A name that says what the file is: a temporary file of an output (".NAME.XXXXXX" beside NAME)
// or of defuser's backup, which a killed run cannot remove.
bool NamedTemporary(const FaultRun& run, const std::string& file) {
  const fs::path path(file);
  const std::string name = path.filename().string();
  const std::string suffix = ".defuser-tmp";
  if (name.size() > suffix.size() && name.ends_with(suffix)) return true;
  for (const std::vector<std::string>* outputs : {&run.reports, &run.copies}) {
    for (const fs::path output : *outputs) {
      if (path.parent_path() == output.parent_path() &&
          name.starts_with("." + output.filename().string() + ".")) {
        return true;
      }
    }
  }
  return false;
}

// Whether the call `call` of a strace line (under -y) reaches a file in `dir`: by a path or a
// descriptor there, or by a path relative to the working directory (which is in `dir`). Every
// rename is the run's own: no library renames files.
bool Touches(const std::string& call, std::string line, const std::string& dir) {
  // A reopening of one of its own descriptors: after a failure the strace line has only the
  // number.
  if (call.starts_with("rename") || line.find("\"/proc/self/fd/") != std::string::npos) return true;
  const std::string cwd = "AT_FDCWD<" + dir + "/work>";
  const std::size_t relative = line.find(cwd + ", \"");
  if (relative != std::string::npos && line[relative + cwd.size() + 3] != '/') return true;
  // The folder itself (flushed after a file in it is made or renamed) or a file in it.
  line = Replace(line, cwd, "AT_FDCWD");
  for (std::size_t at = line.find(dir); at != std::string::npos; at = line.find(dir, at + 1)) {
    const char next = at + dir.size() < line.size() ? line[at + dir.size()] : '\0';
    if (next == '/' || next == '>' || next == '"') return true;
  }
  return false;
}

// The lines of a strace log that are calls of `call`, in order.
std::vector<std::string> CallLines(const std::string& log, const std::string& call) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    std::size_t name_at = line.find_first_not_of("0123456789 ");
    if (name_at != std::string::npos && line.compare(name_at, call.size() + 1, call + "(") == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The path that the open of a strace line names, or "".
std::string OpenedPath(const std::string& line) {
  const std::size_t start = line.find(", \"");
  const std::size_t end = start == std::string::npos ? start : line.find('"', start + 3);
  return end == std::string::npos ? "" : line.substr(start + 3, end - start - 3);
}

// Where (1-based) the `touching`th call that touches `dir` is among `lines`; 0 when it is not.
int PlaceOfTouching(const std::vector<std::string>& lines, const std::string& call,
                    const std::string& dir, int touching) {
  int seen = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (Touches(call, lines[i], dir) && ++seen == touching) return static_cast<int>(i) + 1;
  }
  return 0;
}

// What the run without faults left.
struct Done {
  std::string dir;
  std::string output;  // with the folder written as "@"
};

// What is wrong after one case, as findings.
std::vector<std::string> Judge(const FaultRun& run, const std::string& first, const Done& done,
                               const std::string& dir, const Case& c, const CommandResult& result,
                               const std::string& injected) {
  std::vector<std::string> wrong;
  auto fail = [&](const std::string& what) {
    wrong.push_back(run.program + " " + run.name + ", " + c.Name() + ": " + what +
                    "\n  the call: " + injected + "\n  the run (exit " +
                    std::to_string(result.exit_code) + "):\n" + result.output);
  };
  const bool killed = c.fault == "SIGKILL";
  if (result.output.find("Sanitizer") != std::string::npos ||
      result.output.find("runtime error") != std::string::npos) {
    fail("a sanitizer report");
  }
  const std::string journal = dir + "/run.undo";
  const bool has_journal = fs::exists(journal);
  bool images_done = true, outputs_done = true;
  for (const std::string& f : run.images) {
    const std::vector<std::uint8_t> now = ReadFile(dir + "/" + f);
    const std::vector<std::uint8_t> was = ReadFile(first + "/" + f);
    const std::vector<std::uint8_t> repaired = ReadFile(done.dir + "/" + f);
    if (now != repaired) images_done = false;
    if (now.size() != was.size()) {
      fail(f + " changed its size");
      continue;
    }
    if (!has_journal && now != was) fail(f + " was written, and there is no undo journal");
    // Whole sectors: each as it was or as the run writes it, never a mix.
    for (std::size_t at = 0; at < now.size(); at += 512) {
      const std::size_t n = std::min<std::size_t>(512, now.size() - at);
      const bool old = std::equal(now.begin() + at, now.begin() + at + n, was.begin() + at);
      const bool fresh = std::equal(now.begin() + at, now.begin() + at + n, repaired.begin() + at);
      if (!old && !fresh) fail(f + ": the sector at byte " + std::to_string(at) + " is a mix");
    }
  }
  for (const std::string& f : run.copies) {
    if (!fs::exists(dir + "/" + f)) {
      outputs_done = outputs_done && !fs::exists(done.dir + "/" + f);
    } else if (ReadFile(dir + "/" + f) != ReadFile(done.dir + "/" + f)) {
      fail(f + " is there but not whole");
    }
  }
  for (const std::string& f : run.reports) {
    if (!fs::exists(dir + "/" + f)) {
      outputs_done = false;
      continue;
    }
    const std::string text = ReadText(dir + "/" + f);
    if (text.size() < 2 || text.front() != '{' || !text.ends_with("}\n")) {
      fail(f + " is there but no whole report");
    }
  }
  const std::string output = Replace(result.output, dir, "@");
  if (!killed && (!images_done || !outputs_done) && output == done.output) {
    fail("not everything was written, and neither the screen nor stderr says so");
  }
  // The screen speaks of the disks and the memory: a success text is false while an image lacks
  // a write. (A copy or a report is saved after the screen has been drawn, and fails on stderr.)
  for (const FaultRun::Claim& claim : run.claims) {
    if (!killed && result.output.find(claim.text) != std::string::npos &&
        ReadFile(dir + "/" + claim.image) != ReadFile(done.dir + "/" + claim.image)) {
      fail("\"" + claim.text + "\" was shown, yet " + claim.image + " lacks a write");
    }
  }
  for (const std::string& file : FilesUnder(dir)) {
    if (Contains(run.images, file) || Contains(run.copies, file) || Contains(run.reports, file) ||
        file == "run.undo" || file == kUndoKey) {
      continue;
    }
    // A run that ends by itself names what it leaves: by its host name, or by the DOS name that
    // defuser knows its temporary file by ("NNNNNNNN" of "NNNNNNNN.defuser-tmp").
    const std::string name = fs::path(file).filename().string();
    const bool named = result.output.find(name) != std::string::npos ||
                       (NamedTemporary(run, file) &&
                        result.output.find(name.substr(0, name.find('.'))) != std::string::npos);
    if (killed ? !NamedTemporary(run, file) : !named) {
      fail("a file that nothing names was left behind: " + file);
    }
  }
  if (has_journal) {
    // As the same user: with the key in the state folder of the run.
    const CommandResult undo =
        Run("XDG_STATE_HOME=" + Quote(dir + "/state") + " " + kRunLimit +
            Quote(ProgramPath(run.program)) + " --undo-apply " + Quote(journal));
    bool back = true;
    for (const std::string& f : run.images) {
      back = back && ReadFile(dir + "/" + f) == ReadFile(first + "/" + f);
    }
    if (!back) {
      fail("--undo-apply did not give the first images back byte for byte:\n" + undo.output);
    } else if (undo.exit_code != 0 && ReadText(journal).size() > kJournalHeaderBytes) {
      fail("--undo-apply of a journal with changes in it failed:\n" + undo.output);
    }
  }
  return wrong;
}

unsigned Workers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  unsigned n = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                   ? static_cast<unsigned>(CPU_COUNT(&cpus))
                   : std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 8u);
}

}  // namespace

std::vector<std::string> RunFaultMatrix(const std::string& folder, const FaultRun& run,
                                        std::size_t& cases_run) {
  const std::string first = folder + "/first";
  fs::create_directories(first);
  for (const std::string& f : run.images) fs::rename(folder + "/" + f, first + "/" + f);

  // The run without faults: its calls, numbered per system call, and its result.
  Done done{folder + "/done", ""};
  Fresh(first, done.dir, run);
  std::string calls;
  for (const std::string& c : kCalls) calls += (calls.empty() ? "" : ",") + c;
  const std::string log = folder + "/calls.log";
  CommandResult clean = RunIn(
      run, done.dir, "strace -f -qq -y --seccomp-bpf -o " + Quote(log) + " -e trace=" + calls);
  if (std::any_of(run.claims.begin(), run.claims.end(), [&](const FaultRun::Claim& claim) {
        return clean.output.find(claim.text) == std::string::npos;
      })) {
    return {run.program + " " + run.name + ": the run without faults did not succeed:\n" +
            clean.output};
  }
  done.output = Replace(clean.output, done.dir, "@");
  // A second run without faults: the paths that both runs open are the same in every run (the
  // others hold random parts: temporary files).
  std::set<std::string> stable;
  {
    const std::string again = folder + "/again";
    const std::string again_log = folder + "/again.log";
    Fresh(first, again, run);
    RunIn(run, again, "strace -f -qq --seccomp-bpf -o " + Quote(again_log) + " -e trace=openat");
    for (const std::string& line : CallLines(ReadText(again_log), "openat")) {
      stable.insert(Replace(OpenedPath(line), again, "@"));
    }
    fs::remove_all(again);
  }

  // The calls on the run's own files, in order; a run of the same call on the same file (a file
  // written a byte at a time) as its first two, middle and last calls: the others take the same
  // path.
  struct Call {
    std::string name, file;
    int nth, touching;
    std::string only_path;
    int path_nth;
  };
  std::vector<std::vector<Call>> runs;
  std::map<std::string, int> seen, seen_touching, seen_path;
  std::ifstream in(log);
  bool last_touched = false;
  for (std::string line; std::getline(in, line);) {
    // "PID call(..." under -f.
    std::size_t name_at = line.find_first_not_of("0123456789 ");
    std::size_t paren = line.find('(', name_at);
    if (name_at == std::string::npos || paren == std::string::npos) continue;
    const std::string call = line.substr(name_at, paren - name_at);
    if (!Contains(kCalls, call)) continue;
    const int nth = ++seen[call];
    // Only the calls on the run's own files: not the loader's, the locale's or the terminal's.
    const bool touches = Touches(call, line, done.dir);
    // The file: the descriptor, or for an open the path after the folder descriptor.
    std::size_t file_end = line.find_first_of(",)", paren);
    if (call == "openat" && file_end != std::string::npos) {
      file_end = line.find_first_of(",)", file_end + 1);
    }
    const std::string file = line.substr(paren, file_end - paren);
    std::string only_path;
    int path_nth = 0;
    if (call == "openat") {
      const std::string path = Replace(OpenedPath(line), done.dir, "@");
      path_nth = ++seen_path[path];
      // (strace takes a /proc/self path for its own: those opens are found by their number.)
      if (stable.contains(path) && !path.starts_with("/proc/")) only_path = path;
    }
    if (touches) {
      if (!last_touched || runs.back().back().name != call || runs.back().back().file != file) {
        runs.emplace_back();
      }
      runs.back().push_back({call, file, nth, ++seen_touching[call], only_path, path_nth});
    }
    last_touched = touches;
  }
  std::vector<Case> cases;
  for (const std::vector<Call>& same : runs) {
    std::vector<std::size_t> picks = {0, 1, same.size() / 2, same.size() - 1};
    std::sort(picks.begin(), picks.end());
    picks.erase(std::unique(picks.begin(), picks.end()), picks.end());
    for (std::size_t pick : picks) {
      if (pick >= same.size()) continue;
      const Call& c = same[pick];
      for (const char* fault : {"EIO", "ENOSPC", "SIGKILL"}) {
        if (std::string(fault) == "ENOSPC" && !Contains(kSpaceCalls, c.name)) continue;
        cases.push_back({c.name, c.nth, c.touching, c.only_path, c.path_nth, fault});
      }
    }
  }
  if (cases.empty()) return {run.program + " " + run.name + ": no call touched the run's files"};

  std::vector<std::string> findings, unaimed;
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < cases.size(); i = next++) {
      const Case& c = cases[i];
      const std::string dir = folder + "/case" + std::to_string(i);
      const std::string case_log = folder + "/case" + std::to_string(i) + ".log";
      // The calls of other files may come in other numbers from run to run (the loop devices that
      // the check for mounts reads come and go with other tests): a fault that met another call
      // is tried again at the place where this run made the one meant.
      int when = c.nth;
      CommandResult r;
      std::string injected;
      bool aimed = false;
      if (!c.only_path.empty()) {
        Fresh(first, dir, run);
        const std::string path = Replace(c.only_path, "@", dir);
        r = RunIn(run, dir,
                  "strace -f -qq -y --seccomp-bpf -o " + Quote(case_log) + " -P " + Quote(path) +
                      " -e trace=openat -e inject=openat:" +
                      (c.fault == "SIGKILL" ? "signal=SIGKILL" : "error=" + c.fault) +
                      ":when=" + std::to_string(c.path_nth));
        std::vector<std::string> lines = CallLines(ReadText(case_log), c.call);
        injected = c.path_nth <= static_cast<int>(lines.size()) ? lines[c.path_nth - 1] : "";
        aimed = !injected.empty() && OpenedPath(injected) == path;
      }
      for (int attempt = 0; attempt < kAttempts && c.only_path.empty(); ++attempt) {
        Fresh(first, dir, run);
        const std::string inject = c.call + ":" +
                                   (c.fault == "SIGKILL" ? "signal=SIGKILL" : "error=" + c.fault) +
                                   ":when=" + std::to_string(when);
        r = RunIn(run, dir,
                  "strace -f -qq -y --seccomp-bpf -o " + Quote(case_log) + " -e trace=" + c.call +
                      " -e inject=" + inject);
        std::vector<std::string> lines = CallLines(ReadText(case_log), c.call);
        injected = when <= static_cast<int>(lines.size()) ? lines[when - 1] : "";
        int meant = PlaceOfTouching(lines, c.call, dir, c.touching);
        aimed = meant == when;
        if (aimed) break;
        if (meant == 0) {
          // Killed before the call meant: a run without a fault says where it is.
          RunIn(run, dir,
                "strace -f -qq -y --seccomp-bpf -o " + Quote(case_log) + " -e trace=" + c.call);
          meant = PlaceOfTouching(CallLines(ReadText(case_log), c.call), c.call, dir, c.touching);
        }
        if (meant == 0) break;
        when = meant;
      }
      std::vector<std::string> wrong;
      if (aimed) {
        wrong = Judge(run, first, done, dir, c, r, injected);
      } else {
        wrong = {c.Name() + " (the fault met " + (injected.empty() ? "no call" : injected) + ")"};
      }
      fs::remove_all(dir);
      fs::remove(case_log);
      std::lock_guard<std::mutex> hold(lock);
      (aimed ? findings : unaimed)
          .insert((aimed ? findings : unaimed).end(), wrong.begin(), wrong.end());
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < Workers(); ++t) threads.emplace_back(worker);
  for (std::thread& t : threads) t.join();
  // A case that could not be aimed in kAttempts runs (the other opens kept changing in number
  // under it) is no finding of the program; many of them are one of the matrix.
  if (unaimed.size() * 4 > cases.size()) {
    std::string list;
    for (const std::string& u : unaimed) list += "\n  " + u;
    findings.push_back(run.program + " " + run.name + ": " + std::to_string(unaimed.size()) +
                       " of " + std::to_string(cases.size()) +
                       " cases could not be aimed: the run's calls differ each time" + list);
  }
  cases_run = cases.size() - unaimed.size();
  return findings;
}

void ExpectFaultMatrixPasses(const std::string& folder, const FaultRun& run) {
  std::size_t cases = 0;
  for (const std::string& finding : RunFaultMatrix(folder, run, cases)) ADD_FAILURE() << finding;
  EXPECT_GT(cases, 0u);
  ::testing::Test::RecordProperty("cases", static_cast<int>(cases));
}

}  // namespace testsupport
