// defuser against the RAM of a running QEMU: the guest watches the resident copy's bytes and says
// on its debug console what it saw, so the patch is checked from inside the running machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/boot/harness/qemu.h"
#include "tests/support/images.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kQemu = "qemu-system-i386";
// Far more than a boot or a run takes (well under a second each); only a hang runs into them.
constexpr auto kBootLimit = std::chrono::seconds(30);
constexpr auto kRunLimit = std::chrono::seconds(30);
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

// Called in a child between fork and exec: it is killed when the test process ends, however that
// happens, so a crashed or killed test leaves no QEMU behind.
void StayOnlyWhileParentLives(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the parent went before the request was made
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

    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      StayOnlyWhileParentLives(parent);
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0) {
        _exit(127);
      }
      execvp(kQemu, argv.data());
      _exit(127);
    }
    bool started = pid > 0;
    if (started) qemu_.emplace(pid);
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

// The real program run live on a pseudo-terminal of 80x25, as on a user's terminal: it draws as
// it goes and waits for typed keys, so a test can act while a question stands on the screen.
class TerminalRun {
 public:
  explicit TerminalRun(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = kTerminalRows;
    size.ws_col = kTerminalColumns;
    const pid_t parent = getpid();
    pid_t pid = forkpty(&master_, nullptr, nullptr, &size);
    if (pid == 0) {
      StayOnlyWhileParentLives(parent);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (pid > 0) child_.emplace(pid);
  }
  ~TerminalRun() {
    child_.reset();
    if (master_ >= 0) close(master_);
  }

  bool started() const { return child_.has_value(); }
  const TerminalScreen& screen() const { return screen_; }

  // Reads what the program draws until row `row` holds `text`; false when the program ends or
  // the limit passes first.
  bool WaitForRow(int row, const std::string& text) {
    const auto deadline = Clock::now() + kRunLimit;
    while (Clock::now() < deadline) {
      if (screen_.Row(row).find(text) != std::string::npos) return true;
      if (!ReadSome()) return false;
    }
    return false;
  }

  bool Type(const std::string& keys) {
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // Reads the rest of the drawing until the program ends; its exit code, or -1.
  int WaitForEnd() {
    const auto deadline = Clock::now() + kRunLimit;
    while (Clock::now() < deadline && ReadSome()) {
    }
    while (Clock::now() < deadline && child_->Alive()) std::this_thread::sleep_for(kPollInterval);
    return child_->ExitCode();
  }

 private:
  // False once the terminal has nothing more to give (the program closed it by ending).
  bool ReadSome() {
    pollfd p{master_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(kPollInterval.count()));
    if (ready < 0) return false;
    if (ready == 0) return child_->Alive();
    char chunk[4096];
    ssize_t n = read(master_, chunk, sizeof chunk);
    if (n <= 0) return false;  // EIO: the other end is closed
    screen_.Feed(std::string(chunk, static_cast<std::size_t>(n)));
    return true;
  }

  static constexpr unsigned short kTerminalRows = 25;
  static constexpr unsigned short kTerminalColumns = 80;
  int master_ = -1;
  std::optional<ChildGuard> child_;
  TerminalScreen screen_;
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

// The copy rewrites its own code after defuser has checked it and before the user answers: the
// patch must not go in over code that is no longer what was checked.
TEST_F(LiveMemoryTest, CopyThatChangedBeforeTheAnswerIsLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(StartGuest());

  TerminalRun run({testsupport::ProgramPath("defuser"), "--memory", guest_->ram(), "--fda",
                   clean_diskette_, "--trace", trace_, "A:"});
  ASSERT_TRUE(run.started());
  // The question stands only once the copy has been found: the check is behind us.
  ASSERT_TRUE(run.WaitForRow(24, "Do you want to disable it ? ")) << run.screen().Row(24);

  ASSERT_TRUE(guest_->Command(kCommandChange));
  ASSERT_EQ(guest_->WaitForLine("rewrote:"), std::string("rewrote: ") + kGuestOwnBytes)
      << guest_->DebugOutput();

  ASSERT_TRUE(run.Type("Y"));
  EXPECT_EQ(run.WaitForEnd(), 0);
  EXPECT_NE(run.screen().Row(22).find(
                "The virus code in memory changed before the patch: nothing was written."),
            std::string::npos)
      << run.screen().Row(22);

  std::vector<std::string> cas = CasLines(ReadWhole(trace_));
  ASSERT_EQ(cas.size(), 1u) << ReadWhole(trace_);
  EXPECT_EQ(cas[0], std::string("mem cas 9FC0:00D8 (9FCD8) 1E 2E 8E 1E BC 00 F7 06 -> ") +
                        kPatchedBytes + " changed");

  // The guest saw no other change, and still holds its own bytes.
  ASSERT_TRUE(guest_->Command(kCommandReport));
  EXPECT_EQ(guest_->WaitForLine("final:"), std::string("final: ") + kGuestOwnBytes)
      << guest_->DebugOutput();
  EXPECT_EQ(guest_->DebugOutput().find("changed:"), std::string::npos) << guest_->DebugOutput();
}

}  // namespace
