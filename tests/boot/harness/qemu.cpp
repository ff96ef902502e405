// QEMU runs for boot tests: a child process per boot, watched through files and the QMP monitor.
#include "tests/boot/harness/qemu.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

// Handed to the child, so QEMU runs with this process's environment.
extern char** environ;

namespace bootharness {
namespace {

constexpr const char* kQemu = "qemu-system-i386";
constexpr std::uint32_t kTextScreenAddress = 0xB8000;
// Paces three loops: the connection attempts, the watch on the guest's output and the wait for the
// child to end.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
constexpr auto kQuitGrace = std::chrono::seconds(3);  // for QEMU to end after "quit"

using Clock = std::chrono::steady_clock;

// A file that does not exist yet reads as an empty string, so output files can be polled before
// QEMU has created them.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A QMP connection: one JSON object a line in both directions.
class Monitor {
 public:
  // Connect() puts fd_ back to -1 after closing a failed attempt, so no descriptor is closed
  // twice.
  ~Monitor() {
    if (fd_ >= 0) close(fd_);
  }
  // Tries until the socket answers, the deadline passes or `alive` says QEMU has ended.
  bool Connect(const std::string& path, Clock::time_point deadline,
               const std::function<bool()>& alive) {
    // Asking `alive` in each round ends the wait soon after QEMU exits, for instance over a bad
    // argument, instead of using up the whole timeout.
    while (Clock::now() < deadline && alive()) {
      // A new socket for each attempt, since the state of one whose connect() failed is
      // unspecified.
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return false;
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // Copies at most one byte less than the field; the zeroed structure supplies the terminator.
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // QMP speaks first with a greeting and then accepts only qmp_capabilities until that has
        // succeeded. Other commands would be refused without this exchange. Once connected, a
        // failure here is final and is not tried again.
        std::string greeting;
        return ReadLine(&greeting, deadline) &&
               Command("{\"execute\":\"qmp_capabilities\"}", deadline);
      }
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(kPollInterval);
    }
    return false;
  }
  // Sends one command and waits for its answer; true when it succeeded.
  bool Command(const std::string& json, Clock::time_point deadline) {
    std::string line = json + "\n";
    // MSG_NOSIGNAL: a QEMU that has gone away is an answer, not a reason to end the test.
    if (send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
      return false;
    }
    // Commands are sent one at a time, so the first line with "return" or "error" belongs to the
    // one just sent. The search is plain text, without parsing the JSON.
    std::string answer;
    while (ReadLine(&answer, deadline)) {
      if (answer.find("\"return\"") != std::string::npos) return true;
      if (answer.find("\"error\"") != std::string::npos) return false;
      // Anything else is an event; keep waiting.
    }
    return false;
  }

 private:
  // One read() may bring part of a line or several lines, such as an event together with an
  // answer. Whatever follows the newline stays in buffer_ for the next call.
  bool ReadLine(std::string* line, Clock::time_point deadline) {
    while (true) {
      std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      // Worked out anew in each round, so a stream of partial data cannot stretch the deadline.
      // Less than a full millisecond left counts as none.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      // Zero means that the time ran out and a negative value is an error; both end the read.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      // Zero means that QEMU closed the connection.
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int fd_ = -1;
  std::string buffer_;
};

// Waits up to `grace` for the child to end, then kills it.
void Reap(pid_t pid, std::chrono::steady_clock::duration grace) {
  auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    // With WNOHANG the call returns 0 while the child runs and its pid once it has ended and been
    // collected.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(kPollInterval);
  }
  kill(pid, SIGKILL);
  // Blocks until the killed child is collected, so it does not stay behind as a zombie.
  waitpid(pid, nullptr, 0);
}

}  // namespace

std::string BootResult::ScreenText() const {
  std::string text;
  // A short or missing dump gives empty text, which also keeps the indexing below within the
  // buffer.
  if (screen.size() < kScreenBytes) return text;
  for (int row = 0; row < kScreenRows; ++row) {
    std::string line;
    for (int col = 0; col < kScreenColumns; ++col) {
      // A cell is two bytes with the character first, so row 1, column 0 is at byte 160.
      char c =
          static_cast<char>(screen[static_cast<std::size_t>((row * kScreenColumns + col) * 2)]);
      line += c == '\0' ? ' ' : c;
    }
    // On a row of blanks the search returns npos, and adding 1 wraps to 0, so the whole row is
    // erased.
    line.erase(line.find_last_not_of(' ') + 1);
    text += line + "\n";
  }
  return text;
}

bool QemuAvailable() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // Each round moves past one colon. For "/bin" the end is 4 and the next start 5, which is over
  // the size and ends the loop.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + kQemu;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// QEMU starts with its CPU held, gets "cont" once the monitor answers, and is then polled until a
// stop text appears or time runs out. The guest is halted before the last screen dump, and QEMU is
// ended before the output files are read and the folder removed.
BootResult Boot(const BootOptions& options) {
  BootResult result;
  // A short folder name: the monitor socket's path must stay under 108 bytes.
  std::string folder = "/tmp/bootqemu-XXXXXX";
  // Replaces the X's in the string itself, so `folder` holds the real name afterwards.
  if (mkdtemp(folder.data()) == nullptr) {
    result.error = "cannot make a temporary folder";
    return result;
  }
  const std::string socket_path = folder + "/qmp";
  const std::string debug_path = folder + "/debug.txt";
  const std::string bios_path = folder + "/bios.txt";
  const std::string screen_path = folder + "/screen.bin";
  const std::string log_path = folder + "/qemu.log";

  // A diskette drive takes its boot priority from the controller, a fixed disk from itself.
  const bool diskette = options.drive == BootDrive::kDiskette;
  std::string drive_device = diskette ? "floppy,unit=0,drive=d0" : "ide-hd,drive=d0,bootindex=0";
  // -S holds the CPU until "cont", so no output can be missed while connecting. -no-reboot with
  // shutdown=pause turns a guest reset into a pause, which leaves the screen and the monitor
  // available. wait=off lets QEMU start before anyone connects, and strict=on keeps the BIOS to
  // devices that have a boot index.
  std::vector<std::string> args = {kQemu,
                                   "-M",
                                   "pc",
                                   "-accel",
                                   "tcg",
                                   "-m",
                                   "16",
                                   "-display",
                                   "none",
                                   "-nic",
                                   "none",
                                   "-nodefaults",
                                   "-vga",
                                   "std",
                                   "-no-reboot",
                                   "-action",
                                   "shutdown=pause",
                                   "-S",
                                   "-qmp",
                                   "unix:" + socket_path + ",server=on,wait=off",
                                   "-drive",
                                   "if=none,id=d0,format=raw,snapshot=on,file=" + options.image,
                                   "-device",
                                   drive_device,
                                   "-boot",
                                   "strict=on",
                                   "-chardev",
                                   "file,id=debug,path=" + debug_path,
                                   "-device",
                                   "isa-debugcon,iobase=0xe9,chardev=debug",
                                   "-chardev",
                                   "file,id=bios,path=" + bios_path,
                                   "-device",
                                   "isa-debugcon,iobase=0x402,chardev=bios"};
  if (diskette) {
    args.insert(args.end(), {"-global", "isa-fdc.bootindexA=0"});
  }
  // The pointers lead into the strings of `args`, so `args` must not change from here until the
  // spawn. The list has to end with a null pointer.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  // Standard output is opened on the log first, then standard error is made a duplicate of it. In
  // the other order, error messages would miss the log that is quoted when the monitor does not
  // answer.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  // Returns the error number itself rather than setting errno, which is why strerror() below gets
  // `spawned`.
  int spawned = posix_spawnp(&pid, kQemu, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.error = std::string("cannot start ") + kQemu + ": " + std::strerror(spawned);
    std::filesystem::remove_all(folder);
    return result;
  }

  // Covers connecting as well as running, so a slow start leaves the guest less time.
  const auto deadline = Clock::now() + std::chrono::seconds(options.timeout_s);
  // QEMU itself writes the file: 80 * 25 * 2 = 4000 bytes from physical address B8000h.
  const std::string pmemsave =
      "{\"execute\":\"pmemsave\",\"arguments\":{\"val\":" + std::to_string(kTextScreenAddress) +
      ",\"size\":" + std::to_string(kScreenBytes) + ",\"filename\":\"" + screen_path + "\"}}";
  bool exited = false;
  // A successful waitpid() collects the child, after which its pid may be reused. The flag
  // remembers this, so the pid is not waited for again.
  auto alive = [&exited, pid] {
    if (!exited && waitpid(pid, nullptr, WNOHANG) == pid) exited = true;
    return !exited;
  };
  {
    // The inner scope closes the connection before the child is reaped.
    Monitor monitor;
    if (!monitor.Connect(socket_path, deadline, alive) ||
        !monitor.Command("{\"execute\":\"cont\"}", deadline)) {
      result.error = "QEMU's monitor did not answer: " + ReadWhole(log_path);
    } else {
      result.ran = true;
      while (Clock::now() < deadline) {
        std::this_thread::sleep_for(kPollInterval);
        // An empty stop text has to be skipped, because find("") matches at once. The file is read
        // from its start each time, so a text that arrives in pieces is still found.
        if (!options.stop_on_debug_text.empty() &&
            ReadWhole(debug_path).find(options.stop_on_debug_text) != std::string::npos) {
          result.stopped_on_text = true;
          break;
        }
        if (!options.stop_on_screen_text.empty() && monitor.Command(pmemsave, deadline)) {
          // Borrowed for its ScreenText(), so the stop text is compared with the same trimmed rows
          // that the caller gets.
          BootResult probe;
          std::string bytes = ReadWhole(screen_path);
          probe.screen.assign(bytes.begin(), bytes.end());
          if (probe.ScreenText().find(options.stop_on_screen_text) != std::string::npos) {
            result.stopped_on_text = true;
            break;
          }
        }
      }
      // The boot's own deadline may have passed by now, so the closing commands get a time limit
      // of their own.
      const auto final_deadline = Clock::now() + kQuitGrace;
      // Stopping the CPU first keeps the guest from changing the screen while it is being saved.
      if (monitor.Command("{\"execute\":\"stop\"}", final_deadline) &&
          monitor.Command(pmemsave, final_deadline)) {
        std::string bytes = ReadWhole(screen_path);
        result.screen.assign(bytes.begin(), bytes.end());
      }
      monitor.Command("{\"execute\":\"quit\"}", final_deadline);
    }
  }
  // A child that `alive` has already collected must not be passed on: waitpid() would fail until
  // the grace ran out, and the kill could then hit an unrelated process.
  if (!exited) Reap(pid, kQuitGrace);
  // Read only after QEMU has ended, when nothing more can be added to the files.
  result.debug_output = ReadWhole(debug_path);
  result.bios_log = ReadWhole(bios_path);
  if (result.ran && result.screen.size() != kScreenBytes) result.error = "cannot read the screen";
  std::filesystem::remove_all(folder);
  return result;
}

}  // namespace bootharness
