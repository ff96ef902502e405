// The built-in pool of workers of a run on this host alone.
#include "scan-archive/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "scan-archive/archive_members.h"
#include "scan-archive/merge.h"
#include "scan-archive/run.h"
#include "scan-archive/stream_io.h"
#include "scan-archive/worker.h"

extern char** environ;

namespace scan {
namespace {

using Clock = std::chrono::steady_clock;

// A worker's answer for one image: this header, then the line, then the line without reports
// (an archive's: its lines, and their rows, each after a newline). The lines are the worker's
// own, and read on this host: its byte order is both ends'.
struct Frame {
  std::uint32_t line_size;
  std::uint32_t row_size;
};

double EpochSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Worker {
  pid_t pid = 0;  // 0: not running
  int to = -1;    // its standard input: the images
  int from = -1;  // its standard output: the answers
  bool busy = false;
  std::size_t image = 0;  // the image in hand, while busy
  Clock::time_point since;
  double started = 0;
  bool stopped = false;  // sent the second stop
  std::string inbox;
};

// The processors placed workers go to in turn ("": not placed), and the one the run keeps.
struct Placement {
  std::vector<int> workers;
  int run = -1;
};

// The processors this process may use, in order.
std::vector<int> AllowedProcessors(cpu_set_t& allowed) {
  std::vector<int> processors;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
  }
  return processors;
}

constexpr std::size_t kPlacedFrom = 4;  // processors

bool Start(Worker& w, const PoolOptions& options, int processor, std::string& why) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = std::strerror(errno);
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.errors != 2) posix_spawn_file_actions_adddup2(&actions, options.errors, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, as parallel had: Ctrl-C reaches this program, which stops the
  // workers in order. A write to a pipe that nobody reads ends the worker, as it ends a command.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> words = options.worker;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(in[0]);
  ::close(out[1]);
  if (started != 0) {
    why = std::strerror(started);
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  // Held to its processor before it reads its first image (it waits for one on its input); a
  // worker that cannot be is left to the scheduler.
  if (processor >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    ::sched_setaffinity(pid, sizeof one, &one);
  }
  w = Worker{};
  w.pid = pid;
  w.to = in[1];
  w.from = out[0];
  return true;
}

// Reaps a worker whose answers have ended; the signal that ended it, if one did.
int Reap(Worker& w) {
  if (w.to >= 0) ::close(w.to);
  if (w.from >= 0) ::close(w.from);
  int status = 0;
  while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
  }
  w.pid = 0;
  w.to = w.from = -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

class Pool {
 public:
  Pool(const std::vector<std::string>& images, const PoolOptions& options, PoolSink& sink,
       volatile sig_atomic_t& stops)
      : images_(images), options_(options), sink_(sink), stops_(stops) {}

  bool Go(std::string& why) {
    workers_.resize(std::max<std::size_t>(1, std::min(options_.workers, images_.size())));
    Place();
    for (Worker& w : workers_) {
      if (!Start(w, options_, ProcessorOf(w), why) && &w == &workers_.front()) return false;
    }
    for (;;) {
      HandOut();
      if (NoneBusy()) break;
      if (stops_ > 1 || halted_) StopAll();
      Wait();
      sink_.Tick();
    }
    // Their input ends: they end, all at once.
    for (Worker& w : workers_) {
      if (w.to >= 0) ::close(w.to);
      w.to = -1;
    }
    for (Worker& w : workers_) {
      if (w.pid != 0) Reap(w);
    }
    return true;
  }

  ~Pool() {
    // The run goes on where it may run, as it came.
    if (placement_.run >= 0) ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

 private:
  void Place() {
    if (!options_.place) return;
    const std::vector<int> processors = AllowedProcessors(allowed_);
    // Only a pool that fills the processors (the default): fewer workers held to the first
    // processors would leave the others idle, and crowd another run that did the same.
    if (processors.size() < kPlacedFrom || workers_.size() + 1 != processors.size()) return;
    cpu_set_t own;
    CPU_ZERO(&own);
    CPU_SET(processors.back(), &own);
    if (::sched_setaffinity(0, sizeof own, &own) != 0) return;
    placement_.run = processors.back();
    placement_.workers.assign(processors.begin(), processors.end() - 1);
  }

  // The processor of a worker (by its place in the pool: one started again keeps it); -1: none.
  int ProcessorOf(const Worker& w) const {
    if (placement_.workers.empty()) return -1;
    const auto index = static_cast<std::size_t>(&w - workers_.data());
    return placement_.workers[index % placement_.workers.size()];
  }

  bool NoneBusy() const {
    return std::none_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.busy; });
  }

  // Each idle worker gets the next image, while there are images and no stop came.
  void HandOut() {
    for (Worker& w : workers_) {
      if (w.busy || stops_ != 0 || halted_ || next_ >= images_.size()) continue;
      std::string message = images_[next_];
      message += '\0';
      // A worker that ended while it had nothing in hand is started again: the image goes to
      // the new one.
      for (int attempt = 0; attempt < 2; ++attempt) {
        std::string ignored;
        if (w.pid == 0 && !Start(w, options_, ProcessorOf(w), ignored)) break;
        if (WriteFully(w.to, message.data(), message.size())) {
          w.busy = true;
          w.image = next_++;
          w.since = Clock::now();
          w.started = EpochSeconds();
          break;
        }
        Reap(w);
      }
    }
  }

  void StopAll() {
    for (Worker& w : workers_) {
      if (w.pid != 0 && w.busy && !w.stopped) {
        ::kill(w.pid, SIGTERM);
        w.stopped = true;
      }
    }
  }

  void Wait() {
    std::vector<pollfd> fds;
    std::vector<Worker*> of;
    auto wait = std::chrono::milliseconds(100);
    const auto now = Clock::now();
    const auto backstop = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.backstop));
    for (Worker& w : workers_) {
      if (!w.busy) continue;
      if (now - w.since > backstop) ::kill(w.pid, SIGKILL);  // its answers end: lost
      fds.push_back(pollfd{w.from, POLLIN, 0});
      of.push_back(&w);
    }
    if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Read(*of[i]);
    }
  }

  void Read(Worker& w) {
    char buffer[1 << 16];
    const ssize_t n = ::read(w.from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) return;
    if (n > 0) {
      w.inbox.append(buffer, static_cast<std::size_t>(n));
      Take(w);
      return;
    }
    // The worker ended with an image in hand: crashed, or killed at the backstop or the stop.
    const bool stopped = w.stopped;
    const int signal = Reap(w);
    w.busy = false;
    // No line: a resumed run checks the image again.
    if (stopped || stops_ > 1 || halted_) return;
    Finished(w, 0, signal);
  }

  void Take(Worker& w) {
    if (w.inbox.size() < sizeof(Frame)) return;
    Frame frame{};
    std::memcpy(&frame, w.inbox.data(), sizeof frame);
    const std::size_t size = sizeof frame + std::size_t{frame.line_size} + frame.row_size;
    if (w.inbox.size() < size) return;
    if (frame.line_size == 0 && frame.row_size != 0) {
      sink_.ScratchFolderFailed(w.inbox.substr(sizeof frame, frame.row_size));
      halted_ = true;
      w.inbox.clear();
      w.busy = false;  // it ends: reaped with the others
      return;
    }
    if (frame.line_size == 0) {
      // The worker is at an archive's members: the backstop counts from here.
      w.since = Clock::now();
      w.inbox.erase(0, size);
      Take(w);
      return;
    }
    // An archive's lines come in one frame, one a line.
    const std::string lines = w.inbox.substr(sizeof frame, frame.line_size);
    const std::string rows = w.inbox.substr(sizeof frame + frame.line_size, frame.row_size);
    for (std::size_t at = 0, row_at = 0; at < lines.size();) {
      const std::size_t end = std::min(lines.find('\n', at), lines.size());
      const std::size_t row_end = std::min(rows.find('\n', row_at), rows.size());
      sink_.Line(lines.substr(at, end - at), rows.substr(row_at, row_end - row_at));
      at = end + 1;
      row_at = row_end + 1;
    }
    w.inbox.clear();  // one image at a time: nothing follows
    w.busy = false;
    Finished(w, frame.line_size + 1, 0);
  }

  void Finished(const Worker& w, std::size_t bytes, int signal) {
    sink_.Done(images_[w.image], w.started,
               std::chrono::duration<double>(Clock::now() - w.since).count(), bytes, signal);
  }

  const std::vector<std::string>& images_;
  const PoolOptions& options_;
  PoolSink& sink_;
  volatile sig_atomic_t& stops_;
  std::vector<Worker> workers_;
  Placement placement_;
  cpu_set_t allowed_{};  // where the run may run, as it came
  std::size_t next_ = 0;
  bool halted_ = false;  // a worker's scratch folder failed: the run stops
};

// An empty frame: the worker is still at its image (an archive's members, checked one by one).
void SendAlive(int out) {
  const Frame frame{0, 0};
  WriteFully(out, reinterpret_cast<const char*>(&frame), sizeof frame);
}

// The worker's loop: an image in, its frame out.
int Serve(int in, int out, const WorkerOptions& options) {
  CatchStopSignals();
  std::string pending;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      if (StopRequested()) return 128 + SIGTERM;
      continue;
    }
    if (n <= 0) return 0;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
      // An archive's members, each checked in turn, tell the pool that the worker is at it.
      const std::vector<Json> lines =
          CheckJob(pending.substr(start, end - start), options, [out] { SendAlive(out); });
      // A check cut short by the stop is no answer about the image.
      if (StopRequested()) return 128 + SIGTERM;
      // Nor is a check whose files the scratch folder could not take: the run stops, and a
      // resumed one checks the image again.
      if (const std::string why = ScratchFailure(); !why.empty()) {
        const Frame frame{0, static_cast<std::uint32_t>(std::min<std::size_t>(why.size(), 256))};
        std::string message(reinterpret_cast<const char*>(&frame), sizeof frame);
        message.append(why, 0, frame.row_size);
        WriteFully(out, message.data(), message.size());
        return kExitUsage;
      }
      // An archive's lines go in one frame, a line after the other.
      std::string text, row_text;
      for (const Json& line : lines) {
        Json row = Json::object();
        for (auto it = line.begin(); it != line.end(); ++it) {
          if (it.key() != "reports") row[it.key()] = it.value();
        }
        if (!text.empty()) text += '\n', row_text += '\n';
        text += line.dump(-1, ' ', false, Json::error_handler_t::replace);
        row_text += row.dump(-1, ' ', false, Json::error_handler_t::replace);
      }
      const Frame frame{static_cast<std::uint32_t>(text.size()),
                        static_cast<std::uint32_t>(row_text.size())};
      std::string message(reinterpret_cast<const char*>(&frame), sizeof frame);
      message += text;
      message += row_text;
      if (!WriteFully(out, message.data(), message.size())) return kExitUsage;
    }
    pending.erase(0, start);
  }
}

}  // namespace

namespace {

// The run's folder in ScratchRoot(), named to the workers by kRunFolderVariable and removed with
// what it holds when the run ends: a worker killed at the backstop, or one that crashed, leaves
// its check's folder and an archive's members there, in memory when the scratch root is
// /dev/shm. Without one (it could not be made) the checks make their folders in ScratchRoot(),
// where a check that cannot is said as ever.
class RunFolder {
 public:
  RunFolder() {
    std::string pattern = ScratchRoot() + "/scan-archive-run.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv(kRunFolderVariable, path_.c_str(), 1);
  }
  ~RunFolder() {
    if (path_.empty()) return;
    ::unsetenv(kRunFolderVariable);
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::size_t DefaultWorkers(std::size_t processors) {
  return processors >= kPlacedFrom ? processors - 1 : std::max<std::size_t>(1, processors);
}

bool RunPool(const std::vector<std::string>& images, const PoolOptions& options, PoolSink& sink,
             volatile sig_atomic_t& stops, std::string& why) {
  if (images.empty()) return true;
  const RunFolder folder;
  Pool pool(images, options, sink, stops);
  return pool.Go(why);
}

int ServePool(int in, int out, const WorkerOptions& given) {
  // One child for the programs' runs of image after image, not one forked for each.
  WorkerOptions options = given;
  options.keep_runner = true;
  const int code = Serve(in, out, options);
  EndRunner();
  return code;
}

}  // namespace scan
