// The live console on a real (pseudo-)terminal: the size check, raw keys, drawing, and the
// terminal given back on every way out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pc/machine.h"
#include "tests/console/console_fixture.h"
#include "tests/support/images.h"

namespace {

using pc::host::ConsoleDevice;
using pc::host::CreateConsole;

// The child tells the parent that its console has the terminal, and keys may come.
constexpr char kReady[] = "<ready>";
// A guard against a child that hangs, not a measure of speed.
constexpr auto kGiveUp = std::chrono::seconds(20);
// Longer than the console waits for the rest of an escape sequence.
constexpr int kPauseBetweenChunksMs = 200;

struct PtyRun {
  int status = -1;
  std::string output;  // everything the child wrote to the terminal
  termios after{};     // the terminal's settings once the child is gone
};

std::unique_ptr<ConsoleDevice> Live(bool break_check = true) {
  ConsoleDevice::Options options;
  options.scripted = false;
  options.break_check = break_check;
  pc::HostError error;
  auto console = CreateConsole(options, error);
  if (!console) {
    ssize_t ignored = write(STDOUT_FILENO, error.text.data(), error.text.size());
    (void)ignored;
  }
  return console;
}

void SayReady() {
  ssize_t ignored = write(STDOUT_FILENO, kReady, std::strlen(kReady));
  (void)ignored;
}

bool SameSettings(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Runs `child` in a process of its own on a new pseudo-terminal of columns x rows; once it has
// written `ready`, types the chunks, pausing before each.
PtyRun RunOnTerminal(unsigned short columns, unsigned short rows, const std::function<int()>& child,
                     const std::vector<std::string>& chunks = {},
                     const std::string& ready_text = kReady) {
  PtyRun run;
  winsize size{};
  size.ws_col = columns;
  size.ws_row = rows;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) _exit(child());

  // Held open so that the settings can be read after the child is gone.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  std::size_t next_chunk = 0;
  bool ready = false;
  auto last_chunk = std::chrono::steady_clock::now();
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) run.output.append(buf, static_cast<std::size_t>(n));
    }
    if (!ready && run.output.find(ready_text) != std::string::npos) ready = true;
    auto now = std::chrono::steady_clock::now();
    if (ready && next_chunk < chunks.size() &&
        now - last_chunk > std::chrono::milliseconds(kPauseBetweenChunksMs)) {
      const std::string& c = chunks[next_chunk++];
      EXPECT_EQ(write(master, c.data(), c.size()), static_cast<ssize_t>(c.size()));
      last_chunk = now;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = status;
      break;
    }
    if (now > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the child hung; it wrote: " << run.output;
      break;
    }
  }
  // What the child wrote last.
  for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 0) > 0;) {
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<std::size_t>(n));
  }
  if (slave >= 0) {
    EXPECT_EQ(tcgetattr(slave, &run.after), 0);
    close(slave);
  }
  close(master);
  return run;
}

int ExitCode(const PtyRun& run) {
  return WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
}

class TooSmallTest : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(TooSmallTest, IsRefusedAndTheTerminalIsUntouched) {
  auto [columns, rows] = GetParam();
  PtyRun run =
      RunOnTerminal(static_cast<unsigned short>(columns), static_cast<unsigned short>(rows), [] {
        termios before{}, after{};
        tcgetattr(STDIN_FILENO, &before);
        bool refused = Live() == nullptr;
        tcgetattr(STDIN_FILENO, &after);
        return refused && SameSettings(before, after) ? 0 : 1;
      });
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  EXPECT_EQ(run.output, "the terminal has " + std::to_string(columns) + "x" + std::to_string(rows) +
                            " cells; 80x25 are needed");
}

INSTANTIATE_TEST_SUITE_P(Sizes, TooSmallTest,
                         testing::Values(std::pair{79, 25}, std::pair{80, 24}, std::pair{40, 10}));

// Child: types nothing itself; checks the keys that the parent types and the settings it gets
// back. Exit code 0 when all is well, else the step that went wrong.
int ReadKeysThenBreak() {
  termios before{}, during{}, after{};
  tcgetattr(STDIN_FILENO, &before);
  auto console = Live();
  if (!console) return 10;
  tcgetattr(STDIN_FILENO, &during);
  if (during.c_lflag & (ICANON | ECHO | ISIG)) return 11;
  console->GotoXY(3, 2);
  for (char c : std::string("Hello \xDA\xC4\xBF")) console->WriteChar(static_cast<std::uint8_t>(c));
  SayReady();
  const std::vector<std::uint8_t> want = {'a', 0x00, 0x48, 0x1B, 'x', 0x87, 0x0D, 0x08};
  for (std::uint8_t w : want) {
    if (console->ReadKey() != w) return 12;
  }
  try {
    console->ReadKey();  // the Ctrl-C
    return 13;
  } catch (const pc::ProgramEnd& end) {
    if (end.exit_code != 255) return 14;
  }
  if (console->cursor_row() != 3) return 15;
  console->Finish();
  tcgetattr(STDIN_FILENO, &after);
  return SameSettings(before, after) ? 0 : 16;
}

TEST(LiveConsoleTest, ReadsRawKeysDrawsTheScreenAndGivesTheTerminalBack) {
  PtyRun run =
      RunOnTerminal(100, 30, ReadKeysThenBreak, {"a\x1b[A", "\x1b", "x\xc3\xa7\r\x7f", "\x03"});
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  // The screen is the bottom 25 of the 30 rows: row 2 of it is row 7 of the terminal.
  EXPECT_NE(run.output.find("\x1b[7;3HHello"), std::string::npos)
      << testing::PrintToString(run.output);
  EXPECT_NE(run.output.find("\x1b[7;9H┌─┐"), std::string::npos);
  EXPECT_NE(run.output.find("^C"), std::string::npos);
  // Nothing typed was echoed, and the cursor was left at column 1 of the row below the program's
  // text and its cursor (screen row 4, terminal row 9), with nothing scrolled.
  EXPECT_EQ(run.output.find("a\x1b[A"), std::string::npos);
  EXPECT_TRUE(run.output.ends_with("\x1b[0m\x1b[9;1H"))
      << testing::PrintToString(run.output.substr(run.output.size() - 20));
  EXPECT_TRUE(run.after.c_lflag & ICANON);
  EXPECT_TRUE(run.after.c_lflag & ECHO);
}

// Child: waits until a Ctrl-C typed meanwhile ends the run at the next wait.
int WaitForCtrlC() {
  auto console = Live();
  if (!console) return 10;
  SayReady();
  try {
    for (int i = 0; i < 100; ++i) console->Wait(100);
    return 11;
  } catch (const pc::ProgramEnd& end) {
    bool caret_c = console->cells()[0].ch == '^' && console->cells()[1].ch == 'C';
    return end.exit_code == 255 && caret_c ? 0 : 12;
  }
}

TEST(LiveConsoleTest, ACtrlCTypedDuringAWaitEndsTheRunAtTheNextOperation) {
  PtyRun run = RunOnTerminal(80, 25, WaitForCtrlC, {"\x03"});
  EXPECT_EQ(ExitCode(run), 0) << run.output;
}

// Child: a program without the break check reads Ctrl-C as the key 03h.
int ReadCtrlCUnchecked() {
  auto console = Live(/*break_check=*/false);
  if (!console) return 10;
  SayReady();
  return console->ReadKey() == 0x03 ? 0 : 11;
}

TEST(LiveConsoleTest, WithoutTheBreakCheckCtrlCIsAKey) {
  PtyRun run = RunOnTerminal(80, 25, ReadCtrlCUnchecked, {"\x03"});
  EXPECT_EQ(ExitCode(run), 0) << run.output;
}

// Child: dies of the signal while the console has the terminal.
int signal_to_die_of = 0;
int DieOfSignal() {
  auto console = Live();
  if (!console) return 10;
  raise(signal_to_die_of);
  return 11;
}

class FatalSignalTest : public testing::TestWithParam<int> {};

TEST_P(FatalSignalTest, GivesTheTerminalBackFirst) {
  signal_to_die_of = GetParam();
  PtyRun run = RunOnTerminal(80, 25, DieOfSignal);
  // The run ends as a shell reports a death by the signal: exit status 128 + its number.
  ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
  EXPECT_EQ(WEXITSTATUS(run.status), 128 + GetParam());
  EXPECT_TRUE(run.after.c_lflag & ICANON);
  EXPECT_TRUE(run.after.c_lflag & ECHO);
  // The empty screen's cursor is on its first row: the shell goes on below it.
  EXPECT_TRUE(run.output.ends_with("\x1b[0m\x1b[2;1H"))
      << testing::PrintToString(run.output.substr(run.output.size() - 20));
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignalTest, testing::Values(SIGTERM, SIGHUP, SIGABRT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

// Child: leaves by exit() with the console still alive, as a crashing library might.
pc::host::ConsoleDevice* abandoned = nullptr;  // reachable, so not reported as a leak
int ExitWithoutFinish() {
  abandoned = Live().release();
  if (abandoned == nullptr) return 10;
  std::exit(3);
}

TEST(LiveConsoleTest, AnExitWithoutFinishGivesTheTerminalBack) {
  PtyRun run = RunOnTerminal(80, 25, ExitWithoutFinish);
  EXPECT_EQ(ExitCode(run), 3) << run.output;
  EXPECT_TRUE(run.after.c_lflag & ICANON);
  EXPECT_TRUE(run.after.c_lflag & ECHO);
  EXPECT_TRUE(run.output.ends_with("\x1b[0m\x1b[2;1H"))
      << testing::PrintToString(run.output.substr(run.output.size() - 20));
}

// Child: writes on the last row and ends; only then is there no row left below the screen.
int FillTheLastRow() {
  auto console = Live();
  if (console == nullptr) return 10;
  console->GotoXY(1, 25);
  console->WriteChar('Z');
  console->Finish();
  return 0;
}

TEST(LiveConsoleTest, TextOnTheLastRowScrollsTheScreenOnceAtTheEnd) {
  PtyRun run = RunOnTerminal(80, 25, FillTheLastRow);
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  // (The terminal's output processing makes the line feed a CR LF.)
  EXPECT_TRUE(run.output.ends_with("\x1b[0m\x1b[25;1H\r\r\n"))
      << testing::PrintToString(run.output.substr(run.output.size() - 20));
}

// Reads what the child writes on `master` into `output` until `done`; false when that never
// comes.
bool ReadUntil(int master, std::string& output, const std::function<bool()>& done) {
  auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) output.append(buf, static_cast<std::size_t>(n));
    }
  }
  return true;
}

// The real binary, as a user starts it from the shell.
int RunVeldon() {
  std::string path = testsupport::ProgramPath("veldon");
  execl(path.c_str(), "veldon", static_cast<char*>(nullptr));
  return 127;
}

// veldon on a terminal of its own, 80x25: its pid (-1 when none could be made), and the
// terminal's other end in `master`.
pid_t StartVeldonOnTerminal(int& master) {
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 25;
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid == 0) _exit(RunVeldon());
  return pid;
}

TEST(RealBinaryTest, RefusesATooSmallTerminal) {
  PtyRun run = RunOnTerminal(60, 20, RunVeldon);
  EXPECT_EQ(ExitCode(run), pc::kExitTerminalTooSmall) << run.output;
  EXPECT_NE(run.output.find("veldon: the terminal has 60x20 cells; 80x25 are needed"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("Tavik"), std::string::npos);
}

TEST(RealBinaryTest, DrawsLiveEndsOnEscAndGivesTheTerminalBack) {
  // The lone Esc answers the drive prompt, once the program has drawn its frame.
  PtyRun run = RunOnTerminal(80, 25, RunVeldon, {"\x1b"}, "QUIT");
  EXPECT_EQ(ExitCode(run), 0) << run.output;
  EXPECT_NE(run.output.find("Tavik"), std::string::npos);
  EXPECT_NE(run.output.find("┌───"), std::string::npos);
  EXPECT_TRUE(run.after.c_lflag & ICANON);
  EXPECT_TRUE(run.after.c_lflag & ECHO);
  EXPECT_TRUE(run.after.c_iflag & ICRNL);
  // Its frame and last words stay where they are; the shell goes on below them.
  EXPECT_TRUE(run.output.ends_with("\x1b[0m\x1b[25;1H"))
      << testing::PrintToString(run.output.substr(run.output.size() - 20));
}

// The real veldon while its window is shrunk under 80x25 and grown past it: it says it needs
// 80x25, discards what is typed meanwhile, then draws its screen whole at the bottom of the new
// window, with a line above it that says so, which the next key takes away.
TEST(RealBinaryTest, AResizedWindowIsDrawnAnewAndKeysTypedWhileTooSmallAreDiscarded) {
  int master = -1;
  const pid_t pid = StartVeldonOnTerminal(master);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  std::string output;
  // Reads what the child writes until `text` shows after `from`; false when it never does.
  auto await = [&](const std::string& text, std::size_t from) {
    return ReadUntil(master, output, [&] { return output.find(text, from) != std::string::npos; });
  };
  auto resize = [&](unsigned short columns, unsigned short rows) {
    winsize to{};
    to.ws_col = columns;
    to.ws_row = rows;
    EXPECT_EQ(ioctl(master, TIOCSWINSZ, &to), 0);
  };
  int status = 0;
  auto running = [&] { return waitpid(pid, &status, WNOHANG) == 0; };
  EXPECT_TRUE(await("QUIT", 0)) << output;
  std::size_t mark = output.size();
  resize(60, 20);
  EXPECT_TRUE(await("the terminal has 60x20 cells; 80x25 are needed", mark)) << output;
  // An answer while the screen cannot be seen is no answer: Esc would end the run.
  EXPECT_EQ(write(master, "\x1b", 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(running()) << "veldon ended while its window was too small";
  mark = output.size();
  resize(120, 40);
  // The screen is the bottom 25 of the 40 rows, drawn again whole: its row 1 is row 16, and the
  // frame's top (screen row 9) row 24; the host's line is on row 15.
  EXPECT_TRUE(await("\x1b[16;1H", mark)) << output.substr(mark);
  EXPECT_TRUE(await("\x1b[24;1H   ┌───", mark)) << output.substr(mark);
  EXPECT_TRUE(await("Tavik", mark)) << output.substr(mark);
  EXPECT_TRUE(
      await("\x1b[0m\x1b[15;1Hthe terminal has 120x40 cells again; 1 key typed meanwhile "
            "was discarded",
            mark))
      << testing::PrintToString(output.substr(mark));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(running()) << "the Esc typed while the window was too small reached veldon";
  // Now an Esc is an answer: the line goes, and the run ends.
  mark = output.size();
  EXPECT_EQ(write(master, "\x1b", 1), 1);
  EXPECT_TRUE(await("\x1b[15;1H\x1b[2K", mark)) << testing::PrintToString(output.substr(mark));
  auto give_up = std::chrono::steady_clock::now() + kGiveUp;
  while (running()) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "veldon did not end at the Esc typed after its window grew back";
      break;
    }
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[4096];
      if (read(master, buf, sizeof buf) <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A stop asked for where none is carried out (veldon is the leader of a session of its own here,
// with no shell above it): the run goes on at once, with its keyboard raw.
TEST(RealBinaryTest, AStopThatIsNotCarriedOutKeepsTheKeyboardRaw) {
  int master = -1;
  const pid_t pid = StartVeldonOnTerminal(master);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  std::string output;
  EXPECT_TRUE(ReadUntil(master, output, [&] { return output.find("QUIT") != std::string::npos; }));
  EXPECT_EQ(kill(pid, SIGTSTP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  termios t{};
  EXPECT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "the run gave its keyboard away";
  EXPECT_EQ(write(master, "\x1b", 1), 1);
  int status = -1;
  EXPECT_TRUE(ReadUntil(master, output, [&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(slave);
  close(master);
}

// The real veldon stopped and continued as a shell's job control does it: a stop (SIGTSTP, as
// `kill -TSTP` sends it) gives the shell its terminal back before the program stops, and a
// continue (after SIGTSTP, or after SIGSTOP with the shell's settings put back meanwhile) takes
// the raw keyboard again and draws the whole screen anew, so that keys are read as they are typed.
TEST(RealBinaryTest, AStoppedRunGivesTheTerminalBackAndTakesItAgainWhenContinued) {
  int job_pipe[2];
  ASSERT_EQ(pipe(job_pipe), 0);
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 25;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    // A shell's part: the program runs as a job of its own in the foreground. (A stop is only
    // carried out in a process group whose parent is in the session, as the shell is.)
    close(job_pipe[0]);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      signal(SIGTTOU, SIG_IGN);
      tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
      close(job_pipe[1]);
      _exit(RunVeldon());
    }
    setpgid(job, job);
    ssize_t ignored = write(job_pipe[1], &job, sizeof job);
    (void)ignored;
    int status = 0;
    while (waitpid(job, &status, 0) != job) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100);
  }
  close(job_pipe[1]);
  pid_t job = -1;
  pollfd jp{job_pipe[0], POLLIN, 0};
  if (poll(&jp, 1, 20000) > 0) {
    EXPECT_EQ(read(job_pipe[0], &job, sizeof job), static_cast<ssize_t>(sizeof job));
  }
  close(job_pipe[0]);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  std::string output;
  auto await = [&](const std::function<bool()>& done) { return ReadUntil(master, output, done); };
  auto settings = [&] {
    termios t{};
    EXPECT_EQ(tcgetattr(slave, &t), 0);
    return t;
  };
  auto raw = [&] { return (settings().c_lflag & (ICANON | ECHO)) == 0; };
  // The job's state as /proc shows it: T when stopped.
  auto stopped = [&] {
    std::ifstream in("/proc/" + std::to_string(job) + "/stat");
    std::string text;
    std::getline(in, text);
    std::size_t after_name = text.rfind(')');
    return after_name != std::string::npos && text.compare(after_name, 3, ") T") == 0;
  };
  int status = -1;
  if (job > 0 && slave >= 0) {
    EXPECT_TRUE(await([&] { return output.find("QUIT") != std::string::npos; })) << output;
    EXPECT_TRUE(raw());
    const termios shell = settings();
    for (int stop : {SIGTSTP, SIGSTOP}) {
      SCOPED_TRACE(stop == SIGTSTP ? "SIGTSTP" : "SIGSTOP");
      EXPECT_EQ(kill(job, stop), 0);
      EXPECT_TRUE(await(stopped));
      if (stop == SIGTSTP) {
        EXPECT_FALSE(raw()) << "the stopped program kept the keyboard raw";
      } else {
        termios cooked = shell;
        cooked.c_lflag |= ICANON | ECHO;
        EXPECT_EQ(tcsetattr(slave, TCSANOW, &cooked), 0);
      }
      std::size_t mark = output.size();
      EXPECT_EQ(kill(job, SIGCONT), 0);
      EXPECT_TRUE(await(raw)) << "the continued program did not take the keyboard again";
      EXPECT_TRUE(await([&] { return output.find("QUIT", mark) != std::string::npos; }))
          << "the screen was not drawn again: " << testing::PrintToString(output.substr(mark));
    }
    // A single key, read at once: Esc at the drive prompt ends the run.
    EXPECT_EQ(write(master, "\x1b", 1), 1);
    EXPECT_TRUE(await([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  }
  if (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (job > 0) kill(job, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (slave >= 0) {
    EXPECT_FALSE(raw());
    close(slave);
  }
  close(master);
}

}  // namespace
