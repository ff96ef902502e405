// The check of one image: the three programs run over it read-only, every question declined.
#include "scan-archive/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "defuser/program.h"
#include "platform/host/media/image_format.h"
#include "scan-archive/image_records.h"
#include "scan-archive/run.h"
#include "trawler/program.h"
#include "veldon/program.h"

extern char** environ;

namespace scan {
namespace {

using Clock = std::chrono::steady_clock;

// One for the whole worker process: a kept Profiler costs some tenths of a millisecond a record,
// a fresh one milliseconds (its emulator and child are made again).
bootcode::Profiler& KeptProfiler() {
  static bootcode::Profiler profiler;
  return profiler;
}

// Enough N keys for every question a run can ask (trawler: 15 signatures in two records).
const std::string kTrawlerKeys(40, 'N');
const std::string kDeclineKeys = "NN";

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return error ? path : (cwd / path).string();
}

// A scratch folder of this check, removed at the end, under ScratchRoot().
class Scratch {
 public:
  Scratch() {
    std::string pattern = ScratchRoot() + "/scan-archive.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last line a program wrote on stderr, for a run that left no report.
std::string LastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) {
    trimmed.pop_back();
  }
  const std::size_t cut = trimmed.rfind('\n');
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

// Waits for `pid` until `deadline`; kills it there. Returns the wait status, and whether the
// time ran out.
volatile sig_atomic_t g_stop_requested = 0;

void OnStopSignal(int) {
  g_stop_requested = 1;
}

// Why the scratch folder failed a check of this worker; "" while it has not. The worker is one
// thread: the checks after the first failure are not run.
std::string g_scratch_failure;

// Called where a check could not keep its files: when the scratch folder is what failed, the
// check is no answer about the image, and the run is to stop.
void NoteScratchFailure() {
  if (!g_scratch_failure.empty()) return;
  if (std::optional<std::string> problem = ScratchProblem(ScratchRoot())) {
    g_scratch_failure = std::move(*problem);
  }
}

// The file a link leads to, every link resolved; what the link holds when it leads nowhere.
std::string LinkTarget(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (resolved) return resolved.get();
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

// What a file of `mode` is when it can hold no image and is better not opened; null otherwise.
const char* NoImageKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  return nullptr;
}

// Tells the run that started this worker that the scratch folder is full, through the pipe that
// it left open under kScratchPipeVariable (on this host only: ssh passes on no such thing).
// False when there is none.
bool TellScratchFailure(const std::string& why) {
  const char* named = std::getenv(kScratchPipeVariable);
  if (named == nullptr || *named < '0' || *named > '9') return false;
  char* end = nullptr;
  const long fd = std::strtol(named, &end, 10);
  struct stat st {};
  if (*end != '\0' || fd < 3 || fd > INT_MAX || ::fstat(static_cast<int>(fd), &st) != 0 ||
      !S_ISFIFO(st.st_mode)) {
    return false;
  }
  // One write of less than PIPE_BUF: whole, whatever the other workers write.
  const std::string line = why.substr(0, 256) + "\n";
  return ::write(static_cast<int>(fd), line.data(), line.size()) ==
         static_cast<ssize_t>(line.size());
}

// The line on standard output in one write, so that lines of several workers never interleave.
bool WriteLine(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(1, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Waits for `pid` until `deadline`, or until the worker is told to stop; kills it there.
int WaitUntil(pid_t pid, Clock::time_point deadline, bool& timed_out) {
  timed_out = false;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || g_stop_requested != 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (pidfd >= 0) {
      // In slices: a stop signal that comes just before the poll is still seen soon.
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    } else {
      ::usleep(1000);  // kernels before 5.3 have no process descriptors
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return status;
}

class Checker {
 public:
  Checker(const std::string& path, const WorkerOptions& options)
      : path_(path),
        absolute_(Absolute(path)),
        options_(options),
        deadline_(Clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(options.time_limit * 1000))) {}

  Json Check() {
    facts_.path = path_;
    struct stat link {};
    const bool is_link = ::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (is_link) facts_.target = LinkTarget(path_);
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0) {
      facts_.size = static_cast<std::uint64_t>(st.st_size);
    } else if (is_link) {
      facts_.error = std::string("a link that leads nowhere: ") + std::strerror(errno);
      return MergeImage(facts_, runs_);
    }
    // Never opened: a FIFO's open may wait for a writer, or wake one that waits for a reader.
    if (const char* what = NoImageKind(st.st_mode)) {
      facts_.size.reset();
      facts_.error = std::string(what) + ", not an image";
      return MergeImage(facts_, runs_);
    }
    const pc::host::ImageProbe probe = pc::host::ProbeImageFile(path_);
    facts_.format = probe.word();
    if (probe.medium == pc::host::ProbedMedium::None) {
      facts_.error = probe.reason;
      return MergeImage(facts_, runs_);
    }
    // Handed to the programs all the same, so that each report says why it was not checked.
    if (probe.refused) {
      facts_.error = "a " + std::string(probe.format->name) +
                     ", not raw sectors: the programs refuse it; convert it first with `qemu-img "
                     "convert -O raw`";
    }
    if (S_ISBLK(st.st_mode)) facts_.size.reset();
    if (scratch_.path().empty()) {
      NoteScratchFailure();
      facts_.error = "cannot make a scratch folder for the reports";
      return MergeImage(facts_, runs_);
    }
    const std::string memory = PairedMemory(path_);
    if (!memory.empty()) facts_.memory = memory;
    if (probe.medium == pc::host::ProbedMedium::Diskette) {
      facts_.medium = "diskette";
      Drive("--fda", "A:");
    } else {
      facts_.medium = "fixed-disk";
      Drive("--hda", "C:");
    }
    // A check cut short by a full scratch folder is no answer: its line is not written.
    if (!g_scratch_failure.empty()) return MergeImage(facts_, runs_);
    // Beside the programs' runs, every record of the medium, whatever DOS letters.
    RecordScan scan = ScanImageRecords(
        path_, probe.word(), probe.refused, probe.medium == pc::host::ProbedMedium::FixedDisk,
        options_.identity, options_.profile ? &KeptProfiler() : nullptr);
    facts_.records = std::move(scan.records);
    facts_.media = scan.media;
    return MergeImage(facts_, runs_);
  }

 private:
  void Drive(const std::string& option, const std::string& letter) {
    // A copy: the runs that follow grow runs_.
    const std::optional<Json> first =
        Run("trawler", letter, {option, absolute_, "--keys", kTrawlerKeys}).report;
    if (option == "--hda") FurtherDrives(first);
    Run("veldon", letter, {option, absolute_, "--keys", kDeclineKeys});
    if (facts_.memory) {
      const ProgramRun& resident =
          Run("defuser", letter,
              {"--memory", Absolute(*facts_.memory), option, absolute_, "--keys", kDeclineKeys});
      // Declining to disable a resident copy ends defuser's run before the disk: look at the disk
      // in a second run without the memory.
      if (HasMemoryFinding(resident)) {
        Run("defuser", letter, {option, absolute_, "--keys", kDeclineKeys});
      }
    } else {
      Run("defuser", letter, {option, absolute_, "--keys", kDeclineKeys});
    }
  }

  // trawler on each further DOS drive of the disk, as DOS lettered them in the first run.
  void FurtherDrives(const std::optional<Json>& first) {
    if (!first || !first->contains("drives")) return;
    const Json& drives = (*first)["drives"];
    if (!drives.is_array()) return;
    for (const Json& drive : drives) {
      if (!drive.is_object() || drive.value("bios_drive", Json()) != Json(0x80)) continue;
      const Json letters = drive.value("dos_letters", Json::array());
      if (!letters.is_array()) continue;
      for (const Json& l : letters) {
        if (!l.is_string()) continue;
        const std::string letter = l.get<std::string>();
        if (letter == "C:") continue;
        if (letter == "D:" || letter == "E:") {
          Run("trawler", letter, {"--hda", absolute_, "--keys", kTrawlerKeys});
        } else {
          facts_.notes.push_back("trawler takes the drives A: to E: only: the boot record of " +
                                 letter + " was not scanned");
        }
      }
    }
  }

  static bool HasMemoryFinding(const ProgramRun& run) {
    if (!run.report || !run.report->contains("findings")) return false;
    const Json& findings = (*run.report)["findings"];
    if (!findings.is_array()) return false;
    for (const Json& f : findings) {
      if (f.is_object() && f.value("record", Json()) == Json("memory")) return true;
    }
    return false;
  }

  const ProgramRun& Run(const std::string& program, const std::string& letter,
                        std::vector<std::string> machine) {
    ProgramRun run;
    run.program = program;
    run.drive = letter;
    // The report's name is relative to the program's folder (the scratch one), so that the
    // arguments in the line are the same in every run.
    const std::string name = std::to_string(runs_.size()) + ".json";
    const std::string report = scratch_.path() + "/" + name;
    const std::string errors = scratch_.path() + "/" + std::to_string(runs_.size()) + ".err";
    run.arguments = {"--read-only", "--report", name};
    run.arguments.insert(run.arguments.end(), machine.begin(), machine.end());
    run.arguments.push_back("--");
    run.arguments.push_back(letter);
    if (g_stop_requested != 0) {
      run.timed_out = true;
    } else if (!g_scratch_failure.empty()) {
      run.failure = "not run: the scratch folder cannot be used: " + g_scratch_failure;
    } else if (options_.programs.empty()) {
      const pc::ProgramInfo* linked = Linked(program);
      if (linked == nullptr) {
        run.failure = "the program " + program + " is not linked into scan-archive";
      } else if (Clock::now() >= deadline_) {
        run.timed_out = true;
      } else {
        Collect(Fork(*linked, errors, run), report, errors, run);
      }
    } else {
      const std::string binary = FindProgram(program, options_.programs);
      if (binary.empty()) {
        run.failure = "the program " + program + " is not installed";
      } else if (Clock::now() >= deadline_) {
        run.timed_out = true;
      } else {
        Collect(Spawn(binary, errors, run), report, errors, run);
      }
    }
    runs_.push_back(std::move(run));
    return runs_.back();
  }

  const pc::ProgramInfo* Linked(const std::string& program) const {
    if (program == "trawler") return options_.linked.trawler;
    if (program == "veldon") return options_.linked.veldon;
    if (program == "defuser") return options_.linked.defuser;
    return nullptr;
  }

  // The program's binary started as a process of its own. Returns its pid, or 0 with the
  // failure in `run`.
  pid_t Spawn(const std::string& binary, const std::string& errors, ProgramRun& run) {
    std::vector<std::string> words{binary};
    words.insert(words.end(), run.arguments.begin(), run.arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No terminal: the run is scripted, its screen goes nowhere (the report holds it).
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Whatever a program leaves in its current folder stays in the scratch folder.
    posix_spawn_file_actions_addchdir_np(&actions, scratch_.path().c_str());
    pid_t pid = 0;
    const int started =
        ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) {
      run.failure = "cannot start " + binary + ": " + std::strerror(started);
      return 0;
    }
    return pid;
  }

  // The linked program run in a forked child, through the same main as its binary, with the
  // same files and folder: the child costs a fork, not an exec and a start-up, and a crash or
  // a hang in it is still its own, ended and told as a binary's would be. Returns its pid, or
  // 0 with the failure in `run`.
  pid_t Fork(const pc::ProgramInfo& program, const std::string& errors, ProgramRun& run) {
    std::vector<std::string> words{run.program};
    words.insert(words.end(), run.arguments.begin(), run.arguments.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      run.failure = "cannot start " + run.program + ": " + std::strerror(errno);
      return 0;
    }
    if (pid > 0) return pid;
    // The child: the worker is one thread, so the whole library is there to use. The signals
    // the worker catches are the program's own again, as after an exec.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        ::dup2(err, 2) < 0 || ::chdir(scratch_.path().c_str()) != 0) {
      ::_exit(127);
    }
    ::_exit(pc::HostMain(static_cast<int>(words.size()), argv.data(), program));
  }

  // Waits for the run started as `pid` (none: 0) and reads its report.
  void Collect(pid_t pid, const std::string& report, const std::string& errors, ProgramRun& run) {
    if (pid == 0) return;
    const int status = WaitUntil(pid, deadline_, run.timed_out);
    if (status >= 0 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (status >= 0 && WIFSIGNALED(status) && !run.timed_out) run.signal = WTERMSIG(status);
    if (run.timed_out) return;
    const std::string text = ReadAll(report);
    if (text.empty()) {
      NoteScratchFailure();  // a report that could not be written may be the scratch's fault
      const std::string last = LastLine(ReadAll(errors));
      run.failure = "wrote no report (exit code " + std::to_string(run.exit_code) + ")" +
                    (last.empty() ? "" : ": " + last);
      return;
    }
    ReadReport(text, run);
    if (!run.report) NoteScratchFailure();  // one cut short may be the scratch's fault too
  }

  std::string path_;
  std::string absolute_;
  const WorkerOptions& options_;
  Clock::time_point deadline_;
  Scratch scratch_;
  ImageFacts facts_;
  std::vector<ProgramRun> runs_;
};

}  // namespace

namespace {

// The deepest nesting of arrays and objects a report may have: the programs' own go a few levels
// deep. The image's line holds the report, and copying and writing JSON recurse once per level,
// so that a report nested some ten thousand deep would end the check on its stack.
constexpr int kMaxReportDepth = 64;

bool NestedDeeperThan(const std::string& text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

void ReadReport(const std::string& text, ProgramRun& run) {
  if (NestedDeeperThan(text, kMaxReportDepth)) {
    run.failure =
        "wrote a report nested deeper than " + std::to_string(kMaxReportDepth) + " levels";
    return;
  }
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    run.failure = "wrote a report that is not a JSON object";
    return;
  }
  run.report = std::move(parsed);
}

void CatchStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &stop, nullptr);
}

bool StopRequested() {
  return g_stop_requested != 0;
}

std::string ScratchRoot() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  struct stat st {};
  if (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) &&
      ::access("/dev/shm", W_OK | X_OK) == 0) {
    return "/dev/shm";
  }
  return "/tmp";
}

std::optional<std::string> ScratchProblem(const std::string& folder) {
  const auto failed = [](int error) { return std::optional<std::string>(std::strerror(error)); };
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return failed(errno);
  if (!S_ISDIR(st.st_mode)) return failed(ENOTDIR);
  // A file made, written and removed, as each check does with its reports. Made anew (O_EXCL):
  // never a file that someone else left, nor through a link under its name.
  std::string probe = folder + "/.scan-archive-probe.XXXXXX";
  const int fd = ::mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  const std::string block(4096, '\0');
  const ssize_t written = ::write(fd, block.data(), block.size());
  const int write_error = written < 0 ? errno : ENOSPC;
  ::close(fd);
  ::unlink(probe.c_str());
  if (written != static_cast<ssize_t>(block.size())) return failed(write_error);
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) == 0) {
    const std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free < kScratchRoom) {
      char text[96];
      std::snprintf(text, sizeof text, "only %.1f MiB free, at least %llu MiB needed",
                    static_cast<double>(free) / (1 << 20),
                    static_cast<unsigned long long>(kScratchRoom >> 20));
      return std::string(text);
    }
  }
  return std::nullopt;
}

std::string PairedMemory(const std::string& image) {
  struct stat st {};
  const auto is_file = [&st](const std::string& p) {
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (is_file(image + ".mem")) return image + ".mem";
  const std::size_t slash = image.rfind('/');
  const std::size_t dot = image.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    const std::string stem = image.substr(0, dot) + ".mem";
    if (stem != image && is_file(stem)) return stem;
  }
  return "";
}

std::string FindProgram(const std::string& name, const std::string& folder) {
  // A folder of installed programs, or a build tree with a folder for each.
  for (const std::string& there :
       {Absolute(folder) + "/" + name, Absolute(folder) + "/" + name + "/" + name}) {
    if (IsExecutable(there)) return there;
  }
  return "";
}

LinkedPrograms BuiltInPrograms() {
  return LinkedPrograms{&kTrawlerProgram, &kVeldonProgram, &kDefuserProgram};
}

Json CheckImage(const std::string& path, const WorkerOptions& options) {
  Checker checker(path, options);
  return checker.Check();
}

Json LinkNotFollowed(const std::string& link) {
  ImageFacts facts;
  facts.path = link;
  facts.target = LinkTarget(link);
  facts.error =
      "a link that leads out of the folders given, not followed (--follow-links follows it)";
  return MergeImage(facts, {});
}

int CheckImages(const std::vector<std::string>& paths, const WorkerOptions& options) {
  CatchStopSignals();
  for (const std::string& path : paths) {
    const std::string line =
        CheckImage(path, options).dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // A check cut short by the stop is no answer about the image.
    if (StopRequested()) return 128 + SIGTERM;
    if (g_scratch_failure.empty()) {
      if (WriteLine(line)) continue;
      // GNU parallel keeps the line in the scratch folder until the job ends: a full one loses it.
      const int error = errno;
      if (error != ENOSPC && error != EDQUOT) return kExitUsage;
      NoteScratchFailure();
      if (g_scratch_failure.empty()) g_scratch_failure = std::strerror(error);
    }
    // Nor is a check whose files the scratch folder could not take: the run stops, and a resumed
    // one checks the image again. Without the pipe (on another host) the reason goes to stderr.
    if (!TellScratchFailure(g_scratch_failure)) {
      std::fprintf(stderr, "scan-archive: the scratch folder %s cannot be used: %s\n",
                   ScratchRoot().c_str(), g_scratch_failure.c_str());
    }
    return kExitUsage;
  }
  return 0;
}

}  // namespace scan
