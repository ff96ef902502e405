// The real terminal under a live console: raw mode, window size, I/O and the ways back out.
#include "platform/host/console/terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/host/files/fatal_signals.h"
#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

constexpr int kKeyboard = STDIN_FILENO;
constexpr int kScreen = STDOUT_FILENO;

// Everything the fatal-signal handler needs, kept where it can reach it without allocating.
struct Saved {
  volatile std::sig_atomic_t active = 0;
  termios settings{};
  termios raw{};  // what the run set, taken again when a stopped run goes on
  char farewell[Terminal::kMaxFarewell] = {};
  std::size_t farewell_length = 0;
};
Saved saved;
bool atexit_registered = false;
// Set by SIGWINCH; the key wait it interrupts hands it to the console.
volatile std::sig_atomic_t resized = 0;

void OnResize(int) {
  resized = 1;
}

void WriteAll(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data, length); });
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: only sigprocmask, write and tcsetattr. SIGTTOU is held off meanwhile: a run
// in a background process group (started with &, or by a tool that makes a group of its own)
// would otherwise be stopped by the terminal here, and a signal meant to end it would leave it
// stopped for good.
void SetTerminal(const termios& settings, bool farewell) {
  sigset_t hold;
  sigset_t before;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTTOU);
  ::sigprocmask(SIG_BLOCK, &hold, &before);
  if (farewell) WriteAll(kScreen, saved.farewell, saved.farewell_length);
  ::tcsetattr(kKeyboard, TCSANOW, &settings);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

// A run continued after a stop (the shell's `fg` after Ctrl-Z in another program, `kill -STOP`
// and `-CONT`): the shell has had the terminal meanwhile and put its own settings back, and
// drawn over the screen. The keyboard is made raw again, and the key wait ends as for a resize
// so that the screen is drawn anew, whole. A run continued in the background leaves the
// terminal to the shell: it is stopped again at its first read, and goes on here at the `fg`.
void OnContinue(int) {
  const int saved_errno = errno;
  if (saved.active && ::tcgetpgrp(kKeyboard) == ::getpgrp()) {
    SetTerminal(saved.raw, false);
    resized = 1;
  }
  errno = saved_errno;
}

// A stop asked for (SIGTSTP): the terminal goes back to the shell as at the end, then the run
// stops as it would have without this handler; OnContinue takes it again.
void OnStop(int) {
  const int saved_errno = errno;
  if (saved.active) SetTerminal(saved.settings, true);
  struct sigaction stop {};
  struct sigaction before {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTSTP, &stop, &before);
  sigset_t unblock;
  sigset_t mask;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &unblock, &mask);
  ::raise(SIGTSTP);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(SIGTSTP, &before, nullptr);
  // Where the stop is not carried out (a process group with no shell above it, as under
  // setsid), the run goes on at once: it takes the keyboard back as after a continue.
  OnContinue(SIGCONT);
  errno = saved_errno;
}

// Without SA_RESTART, so that a key wait returns to redraw the screen.
void CatchResizes(bool on) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = on ? OnResize : SIG_DFL;
  ::sigaction(SIGWINCH, &action, nullptr);
  action.sa_handler = on ? OnContinue : SIG_DFL;
  ::sigaction(SIGCONT, &action, nullptr);
  action.sa_handler = on ? OnStop : SIG_DFL;
  ::sigaction(SIGTSTP, &action, nullptr);
}

void RestoreSaved() {
  if (!saved.active) return;
  saved.active = 0;
  SetTerminal(saved.settings, true);
}

void RestoreAtExit() {
  RestoreSaved();
}

}  // namespace

std::unique_ptr<Terminal> Terminal::Take(int min_columns, int min_rows, HostError& error) {
  if (saved.active) {
    error = {kExitConsoleFailed, "the terminal is already in use by another console"};
    return nullptr;
  }
  termios settings{};
  if (::tcgetattr(kKeyboard, &settings) != 0) {
    error = {kExitConsoleFailed,
             std::string("the keyboard is not a terminal: ") + std::strerror(errno)};
    return nullptr;
  }
  winsize size{};
  if (::ioctl(kScreen, TIOCGWINSZ, &size) != 0 && ::ioctl(kKeyboard, TIOCGWINSZ, &size) != 0) {
    error = {kExitConsoleFailed,
             std::string("the terminal size is unknown: ") + std::strerror(errno)};
    return nullptr;
  }
  if (size.ws_col < min_columns || size.ws_row < min_rows) {
    error = {kExitTerminalTooSmall, "the terminal has " + std::to_string(size.ws_col) + "x" +
                                        std::to_string(size.ws_row) + " cells; " +
                                        std::to_string(min_columns) + "x" +
                                        std::to_string(min_rows) + " are needed"};
    return nullptr;
  }

  termios raw = settings;
  // Every key reaches the program as typed: Ctrl-C as 03h, Ctrl-S and Ctrl-Q as keys, Enter as
  // 0Dh (no CR to LF translation), nothing echoed. Output processing stays as it was.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  saved.settings = settings;
  saved.raw = raw;
  saved.farewell_length = 0;
  // A signal that ends the run gives the shell its terminal back before anything else.
  InstallFatalSignalHandlers();
  SetTerminalRestore(RestoreSaved);
  if (!atexit_registered) {
    atexit_registered = std::atexit(RestoreAtExit) == 0;
  }
  saved.active = 1;
  resized = 0;
  CatchResizes(true);
  if (::tcsetattr(kKeyboard, TCSANOW, &raw) != 0) {
    error = {kExitConsoleFailed,
             std::string("the terminal cannot be put in raw mode: ") + std::strerror(errno)};
    RestoreSaved();
    return nullptr;
  }
  return std::unique_ptr<Terminal>(new Terminal(size.ws_col, size.ws_row));
}

Terminal::~Terminal() {
  Restore();
}

void Terminal::Restore() {
  CatchResizes(false);
  RestoreSaved();
}

bool Terminal::TakeResize() {
  if (!resized) return false;
  resized = 0;
  winsize size{};
  if (::ioctl(kScreen, TIOCGWINSZ, &size) != 0 && ::ioctl(kKeyboard, TIOCGWINSZ, &size) != 0) {
    return false;
  }
  columns_ = size.ws_col;
  rows_ = size.ws_row;
  return true;
}

void Terminal::SetFarewell(std::string_view bytes) {
  std::size_t n = bytes.size() < kMaxFarewell ? bytes.size() : kMaxFarewell;
  // Shorten first, so that a signal arriving meanwhile sends at most a prefix of old and new.
  saved.farewell_length = 0;
  std::memcpy(saved.farewell, bytes.data(), n);
  saved.farewell_length = n;
}

bool Terminal::Write(std::string_view bytes, HostError& error) {
  const char* data = bytes.data();
  std::size_t length = bytes.size();
  while (length > 0) {
    ssize_t n = RetryOnEintr([&] { return ::write(kScreen, data, length); });
    if (n < 0 && errno == EAGAIN) {
      pollfd p{kScreen, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) {
      error = {kExitConsoleFailed, std::string("the terminal cannot be written: ") +
                                       (n < 0 ? std::strerror(errno) : "no progress")};
      return false;
    }
    data += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

int Terminal::Read(std::uint8_t* buffer, std::size_t size, int timeout_ms, HostError& error) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int wait_ms = timeout_ms;
    if (timeout_ms > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    pollfd p{kKeyboard, POLLIN, 0};
    // The resize flag is looked at with its signals held off, and only the wait lets them in: a
    // resize or continue that came while the screen was being drawn ends the wait at once,
    // where it would have waited for the next key.
    sigset_t held;
    sigset_t let_in;
    sigemptyset(&held);
    sigaddset(&held, SIGWINCH);
    sigaddset(&held, SIGCONT);
    ::sigprocmask(SIG_BLOCK, &held, &let_in);
    if (resized) {
      ::sigprocmask(SIG_SETMASK, &let_in, nullptr);
      return 0;
    }
    const timespec wait{wait_ms / 1000, (wait_ms % 1000) * 1000000L};
    int ready = ::ppoll(&p, 1, wait_ms < 0 ? nullptr : &wait, &let_in);
    const int poll_errno = errno;
    ::sigprocmask(SIG_SETMASK, &let_in, nullptr);
    errno = poll_errno;
    // A window resize ends the wait, so that the screen is drawn anew; another signal only
    // makes the wait left be worked out again.
    if (ready < 0 && errno == EINTR) {
      if (resized) return 0;
      continue;
    }
    if (ready < 0) {
      error = {kExitConsoleFailed,
               std::string("the keyboard cannot be read: ") + std::strerror(errno)};
      return -1;
    }
    if (ready == 0) return 0;
    ssize_t n = RetryOnEintr([&] { return ::read(kKeyboard, buffer, size); });
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) {
      error = {kExitConsoleFailed,
               n == 0 ? std::string("the keyboard is gone (end of input)")
                      : std::string("the keyboard cannot be read: ") + std::strerror(errno)};
      return -1;
    }
    return static_cast<int>(n);
  }
}

}  // namespace pc::host
