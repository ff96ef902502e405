// defuser against the RAM of a running QEMU: the guest watches the resident copy's bytes and says
// on its debug console what it saw, so the patch is checked from inside the running machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/boot/harness/qemu.h"
#include "tests/support/images.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kQemu = "qemu-system-i386";
// Far more than a boot or a run takes (well under a second each); only a hang runs into them.
constexpr auto kBootLimit = std::chrono::seconds(60);
constexpr auto kRunLimit = std::chrono::seconds(60);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

constexpr std::uint64_t kBootDisketteBytes = 1474560;  // 1.44M: QEMU takes the format from it
// The guest's command byte (COMMAND in watch_boot.asm), a linear address and so an offset into
// the RAM file.
constexpr off_t kCommandLinear = 0x8100;
constexpr std::uint8_t kCommandChange = 1;
constexpr std::uint8_t kCommandReport = 2;

constexpr const char* kPatchedBytes = "2E FF 2E 02 00 00 F7 06";
constexpr const char* kGuestOwnBytes = "1E 2E 8E 1E BC 00 F7 07";  // own_change in watch_boot.asm

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> CasLines(const std::string& trace) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(trace)) {
    if (line.rfind("mem cas ", 0) == 0) found.push_back(line);
  }
  return found;
}

// A child process that is killed and reaped on every way out of a test.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0 || reaped_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  bool Alive() {
    if (reaped_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = status;
    }
    return !reaped_;
  }
  // The exit code once the child has ended by itself, else -1.
  int ExitCode() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// A headless QEMU PC whose RAM is the file `ram`, booting the watch sector from A:.
class LiveGuest {
 public:
  LiveGuest(const testsupport::TempDir& dir, const std::string& boot_diskette)
      : ram_(dir.File("ram")), debug_(dir.File("debug.txt")), log_(dir.File("qemu.log")) {
    std::vector<std::string> args = {
        kQemu, "-M", "pc", "-accel", "tcg", "-m", "16", "-display", "none", "-nic", "none",
        "-nodefaults", "-no-reboot", "-action", "shutdown=pause", "-object",
        "memory-backend-file,id=m,size=16M,mem-path=" + ram_ + ",share=on", "-machine",
        "memory-backend=m", "-drive", "if=none,id=d0,format=raw,snapshot=on,file=" + boot_diskette,
        "-device", "floppy,unit=0,drive=d0",
        // A diskette drive takes its boot priority from the controller.
        "-global", "isa-fdc.bootindexA=0", "-boot", "strict=on", "-chardev",
        "file,id=debug,path=" + debug_, "-device", "isa-debugcon,iobase=0xe9,chardev=debug"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    started_ = posix_spawnp(&pid, kQemu, &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (started_) qemu_.emplace(pid);
  }

  const std::string& ram() const { return ram_; }
  std::string DebugOutput() const { return ReadWhole(debug_); }
  std::string Log() const { return ReadWhole(log_); }

  // Waits until the debug console holds a whole line that starts with `start` and returns that
  // line without its end; empty when QEMU ends or the limit passes first.
  std::string WaitForLine(const std::string& start) {
    const auto deadline = Clock::now() + kBootLimit;
    while (Clock::now() < deadline) {
      // Only the lines that have their end: the last one may still be coming.
      std::string output = DebugOutput();
      output.erase(output.rfind('\n') == std::string::npos ? 0 : output.rfind('\n') + 1);
      for (const std::string& line : Lines(output)) {
        if (line.rfind(start, 0) == 0) return line;
      }
      if (!qemu_ || !qemu_->Alive()) return "";
      std::this_thread::sleep_for(kPollInterval);
    }
    return "";
  }

  // Writes the guest's command byte straight into its RAM.
  bool Command(std::uint8_t command) const {
    int fd = open(ram_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool written = pwrite(fd, &command, 1, kCommandLinear) == 1;
    close(fd);
    return written;
  }

 private:
  std::string ram_, debug_, log_;
  bool started_ = false;
  std::optional<ChildGuard> qemu_;
};

// The screen of a program drawn on a terminal: only cursor moves and characters, which is all
// the console sends besides colours.
class TerminalScreen {
 public:
  void Feed(const std::string& bytes) {
    for (char c : bytes) Feed(static_cast<unsigned char>(c));
  }
  std::string Row(int row) const { return rows_[row - 1]; }

 private:
  void Feed(unsigned char c) {
    if (state_ == State::kEscape) {
      state_ = c == '[' ? State::kSequence : State::kText;
      params_.clear();
      return;
    }
    if (state_ == State::kSequence) {
      if (c >= 0x40 && c <= 0x7E) {
        state_ = State::kText;
        if (c == 'H') MoveTo();
      } else {
        params_ += static_cast<char>(c);
      }
      return;
    }
    if (c == 0x1B) {
      state_ = State::kEscape;
    } else if (c == '\r') {
      column_ = 0;
    } else if (c == '\n') {
      if (row_ < kRows - 1) ++row_;
    } else if ((c & 0xC0) != 0x80 && c >= 0x20) {
      // One cell per character; what is not ASCII stands as '?' (the tests look for ASCII).
      if (column_ < kColumns) rows_[row_][column_++] = c < 0x80 ? static_cast<char>(c) : '?';
    }
  }
  void MoveTo() {
    int row = 1, column = 1;
    std::size_t semicolon = params_.find(';');
    if (!params_.empty() && semicolon != 0) row = std::stoi(params_.substr(0, semicolon));
    if (semicolon != std::string::npos && semicolon + 1 < params_.size()) {
      column = std::stoi(params_.substr(semicolon + 1));
    }
    row_ = std::clamp(row, 1, kRows) - 1;
    column_ = std::clamp(column, 1, kColumns) - 1;
  }

  static constexpr int kRows = 25;
  static constexpr int kColumns = 80;
  enum class State { kText, kEscape, kSequence };
  State state_ = State::kText;
  std::string params_;
  int row_ = 0, column_ = 0;
  std::array<std::string, kRows> rows_ = [] {
    std::array<std::string, kRows> blank;
    blank.fill(std::string(kColumns, ' '));
    return blank;
  }();
};

class LiveMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bootharness::QemuAvailable()) GTEST_SKIP() << kQemu << " is not installed";
    boot_diskette_ = dir_.File("watch.img");
    testsupport::MakeSparseFile(boot_diskette_, kBootDisketteBytes);
    testsupport::WriteSector(boot_diskette_, 0, testsupport::ReadFile(LIVE_WATCH_BOOT));
    clean_diskette_ = testsupport::MakeDiskette(dir_, "clean.img", 360);
    trace_ = dir_.File("trace.txt");
  }

  // Boots the guest and waits for it to lay out the copy.
  void StartGuest() {
    guest_.emplace(dir_, boot_diskette_);
    ASSERT_EQ(guest_->WaitForLine("ready"), "ready")
        << "debug console: " << guest_->DebugOutput() << "\nQEMU: " << guest_->Log();
  }

  std::string DefuserArguments() const {
    return "--memory " + testsupport::Quote(guest_->ram()) + " --fda " +
           testsupport::Quote(clean_diskette_) + " --trace " + testsupport::Quote(trace_);
  }

  // Declared first, so that QEMU is gone before its folder is removed.
  testsupport::TempDir dir_;
  std::string boot_diskette_, clean_diskette_, trace_;
  std::optional<LiveGuest> guest_;
};

TEST_F(LiveMemoryTest, PatchReachesTheRunningGuestAsOneChange) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());

  testsupport::CommandResult run =
      testsupport::Run(testsupport::Quote(testsupport::ProgramPath("defuser")) + " " +
                       DefuserArguments() + " --keys Y A:");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("This disk is not infected by R9."), std::string::npos) << run.output;

  // The guest stops at the first change that it sees; seeing the whole patch there shows that
  // no half-done state ever reached it.
  EXPECT_EQ(guest_->WaitForLine("changed:"), std::string("changed: ") + kPatchedBytes)
      << guest_->DebugOutput();

  std::vector<std::string> cas = CasLines(ReadWhole(trace_));
  ASSERT_EQ(cas.size(), 1u) << ReadWhole(trace_);
  EXPECT_EQ(cas[0], std::string("mem cas 9FC0:00D8 (9FCD8) 1E 2E 8E 1E BC 00 F7 06 -> ") +
                        kPatchedBytes + " stored");
}

}  // namespace
