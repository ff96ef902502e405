// Processes of the live tests: children killed and reaped on every way out of a test, and the
// real programs run on a pseudo-terminal, as on a user's terminal.
#pragma once

#include <fcntl.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace live {

using Clock = std::chrono::steady_clock;

// Far more than a run takes (well under a second); only a hang runs into it.
constexpr auto kRunLimit = std::chrono::seconds(30);
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// Called in a child between fork and exec: it is killed when the test process ends, however that
// happens, so a crashed or killed test leaves no QEMU behind.
inline void StayOnlyWhileParentLives(pid_t parent) {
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
  // Waits at most `limit` for the child to end; its exit code, or -1 (still running, or killed).
  int WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Alive() && Clock::now() < deadline) std::this_thread::sleep_for(kPollInterval);
    return ExitCode();
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts `args` (the program looked up on the PATH) with no input and its output in the file
// `log`; the child lives no longer than the test process. The pid, or -1.
inline pid_t Spawn(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    StayOnlyWhileParentLives(parent);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      _exit(127);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// The screen of a program drawn on a terminal: only cursor moves and characters, which is all
// the console sends besides colours.
class TerminalScreen {
 public:
  void Feed(const std::string& bytes) {
    for (char c : bytes) Feed(static_cast<unsigned char>(c));
  }
  std::string Row(int row) const { return rows_[row - 1]; }
  // Every row, each ended by a newline.
  std::string Text() const {
    std::string text;
    for (const std::string& row : rows_) text += row + "\n";
    return text;
  }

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

  // The same, with `text` anywhere on the screen.
  bool WaitForText(const std::string& text) {
    const auto deadline = Clock::now() + kRunLimit;
    while (Clock::now() < deadline) {
      if (screen_.Text().find(text) != std::string::npos) return true;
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

}  // namespace live
