// The check of one image: the three programs run over it read-only, every question declined.
#include "scan-archive/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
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
#include "scan-archive/archive_members.h"
#include "scan-archive/image_records.h"
#include "scan-archive/run.h"
#include "scan-archive/stream_io.h"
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

// A scratch folder of this check, removed at the end, under ScratchParent().
class Scratch {
 public:
  Scratch() {
    std::string pattern = ScratchParent() + "/scan-archive.XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    // Empty after most checks: one call then.
    if (path_.empty() || ::rmdir(path_.c_str()) == 0) return;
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

// What a child that runs the linked programs tells the worker of each run, in order: this header,
// then the report's text, then what the run wrote on stderr.
struct RunFrame {
  std::int32_t exit_code;
  std::uint32_t report_size;
  std::uint32_t errors_size;
};

// /dev/null, opened once: every child's standard input and output.
int DevNull() {
  static const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  return fd;
}

// The child kept from image to image (WorkerOptions::keep_runner): it takes each image's runs as
// a request, and answers as a child of one image does.
struct Runner {
  pid_t pid = 0;
  int requests = -1;      // this process's end
  int frames = -1;        // this process's end
  int errors = -1;        // its stderr (memory)
  LinkedPrograms linked;  // what it runs
  int images = 0;         // the images it has taken
};
Runner g_runner;

// A kept child is replaced after this many images: what one image's runs may have left wrong in
// its memory without crashing reaches only so many of the images after it, and a fork per this
// many images costs nothing measurable.
constexpr int kImagesPerRunner = 64;

void CloseRunner(Runner& runner) {
  for (const int fd : {runner.requests, runner.frames, runner.errors}) {
    if (fd >= 0) ::close(fd);
  }
  runner = Runner{};
}

// A request: its size, then each field as its size and bytes.
void PutField(std::string& message, const std::string& field) {
  const auto size = static_cast<std::uint32_t>(field.size());
  message.append(reinterpret_cast<const char*>(&size), sizeof size);
  message += field;
}

bool TakeField(const std::string& message, std::size_t& at, std::string& field) {
  std::uint32_t size = 0;
  if (message.size() - at < sizeof size) return false;
  std::memcpy(&size, message.data() + at, sizeof size);
  at += sizeof size;
  if (message.size() - at < size) return false;
  field = message.substr(at, size);
  at += size;
  return true;
}

// A request to the kept child in one message, with `fd` (when not -1) passed along.
bool SendRequest(int socket, const std::string& request, int fd) {
  if (fd < 0) return WriteFully(socket, request.data(), request.size());
  iovec part{const_cast<char*>(request.data()), request.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(socket, &message, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return false;
  // The descriptor went with the first bytes; the rest of a long request follows plainly.
  const auto done = static_cast<std::size_t>(sent);
  return WriteFully(socket, request.data() + done, request.size() - done);
}

// In the kept child: a request's size, and the descriptor that came with it (-1: none).
bool ReceiveRequestSize(int socket, std::uint32_t& size, int& fd) {
  fd = -1;
  iovec part{&size, sizeof size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
        header->cmsg_len == CMSG_LEN(sizeof(int))) {
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    }
  }
  const auto done = static_cast<std::size_t>(got);
  return ReadFully(socket, reinterpret_cast<char*>(&size) + done, sizeof size - done);
}

class Checker {
 public:
  Checker(const std::string& path, const WorkerOptions& options)
      : path_(path),
        absolute_(Absolute(path)),
        options_(options),
        deadline_(Clock::now() +
                  std::chrono::milliseconds(static_cast<long long>(options.time_limit * 1000))) {}
  ~Checker() {
    // A child still there (the worker stops) is ended with the check.
    EndChild(true);
    if (from_child_ >= 0) ::close(from_child_);
    if (child_errors_ >= 0) ::close(child_errors_);
  }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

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
    // What the probe and the record scan decode of a container is kept for the opens that follow,
    // the programs' runs in their child too: the check decodes it once.
    const KeptContainers kept;
    const pc::host::ImageProbe probe = pc::host::ProbeImageFile(path_);
    facts_.format = probe.word();
    if (probe.medium == pc::host::ProbedMedium::None) {
      facts_.error = probe.reason;
      return Finish();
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
    // Beside the programs' runs, every record of the medium, whatever DOS letters.
    RecordScan scan = ScanImageRecords(
        path_, probe.word(), probe.refused, probe.medium == pc::host::ProbedMedium::FixedDisk,
        options_.identity, options_.profile ? &KeptProfiler() : nullptr);
    facts_.records = std::move(scan.records);
    facts_.media = scan.media;
    hash_media_ = !probe.refused && facts_.format != "raw";
    // A kept child has none of what was decoded here: it takes the images read straight, and
    // containers with the sectors decoded here handed to it.
    plain_ = facts_.format == "raw" || facts_.format == "fixed-vhd";
    if (probe.medium == pc::host::ProbedMedium::Diskette) {
      facts_.medium = "diskette";
      option_ = "--fda";
      letter_ = "A:";
    } else {
      facts_.medium = "fixed-disk";
      option_ = "--hda";
      letter_ = "C:";
    }
    Drive(option_, letter_);
    // A child that ran the programs ends with them, or waits for the next image's: what follows
    // is the worker's.
    if (in_child_) Serve();
    if (child_ != 0 && options_.keep_runner && !out_of_step_ && g_stop_requested == 0 &&
        runner_images_ + 1 < kImagesPerRunner) {
      KeepRunner();
    } else {
      // A child out of step with this process's account would send what is no more awaited.
      EndChild(options_.keep_runner);
    }
    return Finish();
  }

 private:
  // The line, with the hashes of the file as it is stored and of a container's media, made
  // after the runs (which have the time limit first) in what is left of it.
  Json Finish() {
    LineHashes hashes;
    HashOptions options = options_.hashes;
    options.deadline = deadline_;
    HashFile(path_, options, hashes);
    if (hash_media_) HashMedium(path_, facts_.medium == "fixed-disk", options, hashes);
    facts_.hashes = std::move(hashes.members);
    facts_.notes.insert(facts_.notes.end(), hashes.notes.begin(), hashes.notes.end());
    return MergeImage(facts_, runs_);
  }

  void Drive(const std::string& option, const std::string& letter) {
    // A copy: the runs that follow grow runs_. Only a fixed disk's first report is read here.
    const std::optional<Json> first =
        Run("trawler", letter, {option, absolute_, "--keys", kTrawlerKeys}, option == "--hda")
            .report;
    if (option == "--hda") FurtherDrives(first);
    Run("veldon", letter, {option, absolute_, "--keys", kDeclineKeys});
    if (facts_.memory) {
      const ProgramRun& resident = Run(
          "defuser", letter,
          {"--memory", Absolute(*facts_.memory), option, absolute_, "--keys", kDeclineKeys}, true);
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

  // One run of a program over the image. `decides`: what follows depends on its report, which
  // the child that runs the linked programs then reads too (the worker reads every report).
  const ProgramRun& Run(const std::string& program, const std::string& letter,
                        std::vector<std::string> machine, bool decides = false) {
    ProgramRun run;
    run.program = program;
    run.drive = letter;
    // The report's name is relative to the program's folder (the scratch one), so that the
    // arguments in the line are the same in every run.
    const std::string name = std::to_string(runs_.size()) + ".json";
    run.arguments = {"--read-only", "--report", name};
    run.arguments.insert(run.arguments.end(), machine.begin(), machine.end());
    run.arguments.push_back("--");
    run.arguments.push_back(letter);
    if (g_stop_requested != 0 && !in_child_) {
      run.timed_out = true;
      out_of_step_ = child_ != 0;
    } else if (!g_scratch_failure.empty()) {
      run.failure = "not run: the scratch folder cannot be used: " + g_scratch_failure;
      out_of_step_ = out_of_step_ || child_ != 0;
    } else if (options_.programs.empty()) {
      const pc::ProgramInfo* linked = Linked(program);
      if (linked == nullptr) {
        run.failure = "the program " + program + " is not linked into scan-archive";
      } else if (in_child_) {
        // The worker keeps the time limit and the stop: it kills this child there.
        RunHere(*linked, run, decides);
      } else if (Clock::now() >= deadline_) {
        run.timed_out = true;
        out_of_step_ = out_of_step_ || child_ != 0;
      } else if (child_ != 0 || AdoptRunner() || StartChild(run)) {
        // The child comes back here too (StartChild returns in both), and runs the program.
        if (in_child_) {
          RunHere(*linked, run, decides);
        } else {
          Receive(run);
        }
      }
    } else {
      const std::string report = scratch_.path() + "/" + name;
      const std::string errors = scratch_.path() + "/" + std::to_string(runs_.size()) + ".err";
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

  // Waits for the binary started as `pid` (none: 0) and reads its report.
  void Collect(pid_t pid, const std::string& report, const std::string& errors, ProgramRun& run) {
    if (pid == 0) return;
    const int status = WaitUntil(pid, deadline_, run.timed_out);
    Ended(status, run);
    if (run.timed_out) return;
    Read(ReadAll(report), ReadAll(errors), run);
  }

  // The exit code or signal of a run that ended with the process that ran it.
  static void Ended(int status, ProgramRun& run) {
    if (status >= 0 && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (status >= 0 && WIFSIGNALED(status) && !run.timed_out) run.signal = WTERMSIG(status);
  }

  // The report a run left, or why there is none.
  static void Read(const std::string& text, const std::string& errors, ProgramRun& run) {
    if (text.empty()) {
      NoteScratchFailure();  // a report that could not be written may be the scratch's fault
      const std::string last = LastLine(errors);
      run.failure = "wrote no report (exit code " + std::to_string(run.exit_code) + ")" +
                    (last.empty() ? "" : ": " + last);
      return;
    }
    ReadReport(text, run);
    if (!run.report) NoteScratchFailure();  // one cut short may be the scratch's fault too
  }

  // A child for the linked programs' runs of this image, from this run on: one fork for all of
  // them, each run in-process there as its binary would run, its report handed over through a
  // pipe. A crash or a hang ends the child, and so only the run it was in: the next run gets a
  // child of its own, which has the runs so far as this process has them. Returns false, with
  // the failure in `run`, when there can be none; in the child, returns true with in_child_ set.
  bool StartChild(ProgramRun& run) {
    if (from_child_ >= 0) ::close(from_child_);
    from_child_ = -1;
    inbox_.clear();
    if (child_errors_ < 0) child_errors_ = ::memfd_create("scan-archive-errors", MFD_CLOEXEC);
    int fds[2];
    if (child_errors_ < 0 || DevNull() < 0 || ::pipe2(fds, O_CLOEXEC) != 0) {
      run.failure = "cannot start " + run.program + ": " + std::strerror(errno);
      return false;
    }
    // A socket, not a pipe: a request may bring a container's decoded sectors as a descriptor.
    int requests[2] = {-1, -1};
    if (options_.keep_runner &&
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests) != 0) {
      run.failure = "cannot start " + run.program + ": " + std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    ::ftruncate(child_errors_, 0);
    std::fflush(nullptr);
    const pid_t worker = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
      run.failure = "cannot start " + run.program + ": " + std::strerror(errno);
      for (const int fd : {fds[0], fds[1], requests[0], requests[1]}) {
        if (fd >= 0) ::close(fd);
      }
      return false;
    }
    if (pid > 0) {
      ::close(fds[1]);
      if (requests[0] >= 0) ::close(requests[0]);
      child_ = pid;
      from_child_ = fds[0];
      to_runner_ = requests[1];
      return true;
    }
    // A child whose worker is gone (killed at the backstop) has no one to answer: it goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != worker) ::_exit(127);
    if (requests[1] >= 0) ::close(requests[1]);
    from_worker_ = requests[0];
    // The child: the worker is one thread, so the whole library is there to use. The signals
    // the worker catches are the programs' own again, as after an exec.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    ::close(fds[0]);
    to_worker_ = fds[1];
    in_child_ = true;
    if (::dup2(DevNull(), 0) < 0 || ::dup2(DevNull(), 1) < 0 || ::dup2(child_errors_, 2) < 0 ||
        ::lseek(2, 0, SEEK_SET) < 0 || ::chdir(scratch_.path().c_str()) != 0) {
      ::_exit(127);
    }
    return true;
  }

  // In the child: the run itself, its outcome sent to the worker.
  void RunHere(const pc::ProgramInfo& program, ProgramRun& run, bool decides) {
    std::vector<std::string> args = run.arguments;
    pc::HostRunResult r = pc::RunInProcess(program, args);
    const RunFrame frame{r.exit_code, static_cast<std::uint32_t>(r.report.size()),
                         static_cast<std::uint32_t>(r.stderr_text.size())};
    std::string message(reinterpret_cast<const char*>(&frame), sizeof frame);
    message += r.report;
    message += r.stderr_text;
    if (!WriteFully(to_worker_, message.data(), message.size())) ::_exit(127);
    run.exit_code = r.exit_code;
    if (decides) Read(r.report, r.stderr_text, run);
  }

  // In the worker: the child's outcome of the run it is in, or how it ended before it told one.
  void Receive(ProgramRun& run) {
    for (;;) {
      if (inbox_.size() >= sizeof(RunFrame)) {
        RunFrame frame{};
        std::memcpy(&frame, inbox_.data(), sizeof frame);
        const std::size_t size = sizeof frame + frame.report_size + frame.errors_size;
        if (inbox_.size() >= size) {
          run.exit_code = frame.exit_code;
          Read(inbox_.substr(sizeof frame, frame.report_size),
               inbox_.substr(sizeof frame + frame.report_size, frame.errors_size), run);
          inbox_.erase(0, size);
          return;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0 || g_stop_requested != 0) {
        run.timed_out = true;
        EndChild(true);
        return;
      }
      // In slices: a stop signal that comes just before the poll is still seen soon.
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
      char buffer[1 << 16];
      const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        inbox_.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // The child ended inside the run: crashed, or killed.
      Ended(EndChild(false), run);
      Read("", ChildErrors(), run);
      return;
    }
  }

  // What the child wrote on its stderr itself (a crash's last words).
  std::string ChildErrors() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(child_errors_, buffer, sizeof buffer, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  // The kept child takes this image's runs, when the image is one it may take and the programs
  // are those it runs (else it ends: a child forked now has the programs asked for, and stays in
  // its place).
  bool AdoptRunner() {
    if (g_runner.pid == 0) return false;
    // A container's sectors as decoded here go with the request; one that cannot be handed over
    // goes to a child of its own, which has what was decoded of it here.
    HandedContainer handed;
    if (!plain_) {
      handed = HandOverContainer();
      if (handed.fd < 0) return false;
    }
    const LinkedPrograms& runs = g_runner.linked;
    if (runs.trawler != options_.linked.trawler || runs.veldon != options_.linked.veldon ||
        runs.defuser != options_.linked.defuser) {
      if (handed.fd >= 0) ::close(handed.fd);
      EndRunner();
      return false;
    }
    std::string fields;
    PutField(fields, absolute_);
    PutField(fields, option_);
    PutField(fields, letter_);
    PutField(fields, facts_.memory ? Absolute(*facts_.memory) : std::string());
    PutField(fields, scratch_.path());
    PutField(fields, handed.what);
    std::string request;
    PutField(request, fields);
    const bool sent = SendRequest(g_runner.requests, request, handed.fd);
    if (handed.fd >= 0) ::close(handed.fd);
    if (!sent) {
      EndRunner();  // it ended while it waited
      return false;
    }
    child_ = g_runner.pid;
    from_child_ = g_runner.frames;
    child_errors_ = g_runner.errors;
    to_runner_ = g_runner.requests;
    runner_images_ = g_runner.images;
    g_runner = Runner{};
    inbox_.clear();
    return true;
  }

  // The child stays for the next image.
  void KeepRunner() {
    EndRunner();
    g_runner =
        Runner{child_, to_runner_, from_child_, child_errors_, options_.linked, runner_images_ + 1};
    child_ = 0;
    to_runner_ = from_child_ = child_errors_ = -1;
  }

  // In the kept child: the runs of each image the worker sends, until it sends no more.
  [[noreturn]] void Serve() {
    if (!options_.keep_runner || from_worker_ < 0) ::_exit(0);
    for (;;) {
      std::uint32_t size = 0;
      std::string fields;
      int handed_fd = -1;
      if (!ReceiveRequestSize(from_worker_, size, handed_fd)) ::_exit(0);
      fields.resize(size);
      if (!ReadFully(from_worker_, fields.data(), fields.size())) ::_exit(0);
      std::size_t at = 0;
      std::string memory, scratch, what;
      if (!TakeField(fields, at, absolute_) || !TakeField(fields, at, option_) ||
          !TakeField(fields, at, letter_) || !TakeField(fields, at, memory) ||
          !TakeField(fields, at, scratch) || !TakeField(fields, at, what) ||
          ::chdir(scratch.c_str()) != 0) {
        ::_exit(127);
      }
      // The image's own: a crash's last words are its alone.
      if (::ftruncate(2, 0) != 0 || ::lseek(2, 0, SEEK_SET) < 0) ::_exit(127);
      runs_.clear();
      facts_ = ImageFacts{};
      if (!memory.empty()) facts_.memory = memory;
      const KeptContainers kept;
      // A container's sectors as the worker decoded them: one it could not have decodes here.
      if (handed_fd >= 0) {
        TakeContainer(handed_fd, what);
        ::close(handed_fd);
      }
      Drive(option_, letter_);
    }
  }

  // Reaps the child, killed first when `kill`; its wait status, -1 when there was none.
  int EndChild(bool kill) {
    if (to_runner_ >= 0) ::close(to_runner_);
    to_runner_ = -1;
    if (child_ == 0) return -1;
    if (kill) ::kill(child_, SIGKILL);
    int status = 0;
    bool timed_out = false;
    status =
        kill ? WaitUntil(child_, Clock::now(), timed_out) : WaitUntil(child_, deadline_, timed_out);
    child_ = 0;
    return status;
  }

  std::string path_;
  std::string absolute_;
  const WorkerOptions& options_;
  Clock::time_point deadline_;
  Scratch scratch_;
  ImageFacts facts_;
  std::vector<ProgramRun> runs_;
  pid_t child_ = 0;           // the child running the linked programs, while there is one
  int from_child_ = -1;       // its pipe to this process
  int child_errors_ = -1;     // its stderr (memory)
  std::string inbox_;         // what the child sent that is not taken yet
  bool in_child_ = false;     // this process is the child
  int to_worker_ = -1;        // in the child: the pipe to the worker
  int from_worker_ = -1;      // in a child that is kept: the worker's requests
  int to_runner_ = -1;        // the requests to a child that may be kept
  bool plain_ = false;        // the image may go to a kept child
  bool hash_media_ = false;   // a container: its media are hashed too
  int runner_images_ = 0;     // the images the child took before this one
  bool out_of_step_ = false;  // a run was given up on while its child may still answer it
  std::string option_;        // --fda or --hda
  std::string letter_;        // A: or C:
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

void EndRunner() {
  if (g_runner.pid == 0) return;
  // It waits for a request, with nothing of its own to finish: killed, not told by the end of
  // its requests, which a child forked since (a boot-code Profiler's) may hold open.
  ::kill(g_runner.pid, SIGKILL);
  bool timed_out = false;
  WaitUntil(g_runner.pid, Clock::now(), timed_out);
  CloseRunner(g_runner);
}

void CatchStopSignals() {
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  sigemptyset(&stop.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &stop, nullptr);
}

std::string ScratchFailure() {
  return g_scratch_failure;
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

std::string ScratchParent() {
  const char* run = std::getenv(kRunFolderVariable);
  return run != nullptr && *run != '\0' ? run : ScratchRoot();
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
    // An archive's lines in one write too: a job's lines are all there, or none.
    std::string line;
    for (const Json& one : CheckJob(path, options)) {
      line += one.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    }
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
