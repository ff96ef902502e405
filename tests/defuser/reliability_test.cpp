// defuser under faults from outside: a flush that fails, a disk swapped while it asks, a memory
// dump truncated under it, signals at its prompts, a file-size limit.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "tests/defuser/fixture.h"

namespace defuser_test {
namespace {

using testsupport::MakeDiskette;
using testsupport::Quote;
using testsupport::ReadSector;

class ReliabilityTest : public DefuserTest {
 protected:
  void SetUp() override {
    DefuserTest::SetUp();
    image = MakeDiskette(dir, "a.img", 360);
    inf = PlantR9(image, Chs{39, 1, 7}, k360K);
  }
  std::string Binary() const { return Quote(testsupport::ProgramPath("defuser")); }
  std::string image;
  Infection inf;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A flush that fails leaves the sector's state unknown: it is read back, and the program goes on
// by what it holds. Written: the kill stands, with a line on stderr; not written: the failure
// path, and the backup goes.
TEST_F(ReliabilityTest, AFailedWriteOrFlushIsJudgedByWhatTheSectorHolds) {
  if (testsupport::Run("strace -V").exit_code != 0) GTEST_SKIP() << "no strace";
  for (const testsupport::InjectedWriteFault& c : testsupport::InjectedWriteFaults()) {
    // A fresh infection each time.
    std::filesystem::remove(image);
    MakeDiskette(dir, "a.img", 360);
    inf = PlantR9(image, Chs{39, 1, 7}, k360K);
    std::filesystem::remove(work + "/BOOT.VIR");
    // --no-undo: the journal's own writes and flushes would meet the faults first.
    testsupport::CommandResult r = testsupport::Run(
        "cd " + Quote(work) + " && " +
        testsupport::UnderStrace(
            c.inject, Binary() + " --no-undo --fda " + Quote(image) + " --keys YY A: </dev/null"));
    EXPECT_EQ(r.exit_code, 0) << c.inject << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, "defuser: " + image + c.note + "\n")) << r.output;
    EXPECT_EQ(Contains(r.output, "The virus is killed."), c.written) << r.output;
    EXPECT_EQ(Contains(r.output, "Writing the new bootblock failed (BIOS status CCh)"), !c.written)
        << r.output;
    EXPECT_EQ(ReadSector(image, 0), c.written ? inf.clean : inf.infected) << c.inject;
    EXPECT_EQ(WorkFiles(),
              c.written ? std::vector<std::string>{"BOOT.VIR"} : std::vector<std::string>{})
        << c.inject;
  }
}

// The disk changed between the read and the write (another diskette copied over the image while
// the program asked): nothing is written, the write fails on the program's write-error path, and
// stderr says why. Unchanged, the kill goes through.
TEST_F(ReliabilityTest, ADiskChangedSinceItWasReadIsNotWritten) {
  std::string other = MakeDiskette(dir, "other.img", 360);
  Infection other_inf = PlantR9(other, Chs{39, 1, 7}, k360K, 0x91);
  struct Case {
    std::string swap_at;  // the question at which the other diskette goes in; empty: none
    bool killed;
  };
  const std::vector<Case> cases = {
      {"Do you want to write it ?", false},
      {"Do you want to get it killed ?", false},
      {"", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(image);
    MakeDiskette(dir, "a.img", 360);
    inf = PlantR9(image, Chs{39, 1, 7}, k360K);
    OnKeyWait([&](const std::string& screen) {
      if (!c.swap_at.empty() && Contains(screen, c.swap_at)) {
        std::filesystem::copy_file(other, image, std::filesystem::copy_options::overwrite_existing);
      }
    });
    // The journal is not the point here (its line would stand in stderr).
    pc::RunResult r = Run({"--no-undo", "--fda", image, "--keys", "YY", "A:"});
    EXPECT_EQ(r.exit_code, 0) << c.swap_at << r.stderr_text;
    if (c.killed) {
      EXPECT_EQ(r.stderr_text, "");
      EXPECT_EQ(ReadSector(image, 0), inf.clean);
      EXPECT_EQ(WorkFiles(), std::vector<std::string>{"BOOT.VIR"});
      std::filesystem::remove(work + "/BOOT.VIR");
      continue;
    }
    EXPECT_EQ(r.stderr_text, "defuser: " + image +
                                 ": sector 0 changed since the program read it (another disk, or "
                                 "another program wrote it); nothing is written\n")
        << c.swap_at;
    EXPECT_EQ(ReadSector(image, 0), other_inf.infected) << c.swap_at;
    EXPECT_TRUE(Contains(r.Row(23), "Writing the new bootblock failed (BIOS status CCh)"))
        << r.Row(23);
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{}) << c.swap_at;
  }
}

// A memory dump truncated while the program asks (as a new dump starts) reads FFh past its new
// end and refuses the store, as a short image does: no SIGBUS, the screen's own message.
TEST_F(ReliabilityTest, AMemoryImageThatShrinksUnderTheRunRefusesThePatch) {
  struct Case {
    std::uint64_t new_size;
  };
  for (const Case& c : {Case{0}, Case{4096}}) {
    std::string memory = MakeMemory(dir, "memory.img", 639, true);
    OnKeyWait([&](const std::string& screen) {
      if (Contains(screen, "Do you want to disable it ?")) {
        std::filesystem::resize_file(memory, c.new_size);
      }
    });
    pc::RunResult r = Run({"--memory", memory, "--keys", "YN", "A:"});
    EXPECT_EQ(r.exit_code, 0) << c.new_size << r.stderr_text;
    EXPECT_TRUE(Contains(r.Row(22),
                         "The virus code in memory could not be patched: nothing was "
                         "written."))
        << c.new_size << ": " << r.Row(22);
    EXPECT_EQ(std::filesystem::file_size(memory), c.new_size);
  }
}

// The patch is flushed to the memory image file at once: a flush that fails is told on stderr
// and fails the run (exit 3), though the patched bytes are in memory, as the screen says (a
// running emulator sharing the file sees them).
TEST_F(ReliabilityTest, AFailedFlushOfTheMemoryImageIsTold) {
  if (testsupport::Run("strace -V").exit_code != 0) GTEST_SKIP() << "no strace";
  for (const std::string inject : {"", "-e inject=msync:error=EIO"}) {
    const std::string memory = MakeMemory(dir, "memory.img", 639, true);
    const std::string run = inject.empty() ? Binary()
                                           : "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null " +
                                                 inject + " " + Binary();
    testsupport::CommandResult r =
        testsupport::Run("cd " + Quote(work) + " && { " + run + " --no-undo --memory " +
                         Quote(memory) + " --keys YN A: </dev/null >/dev/null; }");
    EXPECT_EQ(r.exit_code, inject.empty() ? 0 : 3) << inject << "\n" << r.output;
    char where[16];
    std::snprintf(where, sizeof where, "%05Xh", SignatureLinear(639));
    EXPECT_EQ(Contains(r.output, memory + ": the change of memory at " + where +
                                     " is made, but the file may not hold it: the flush failed: "
                                     "Input/output error"),
              !inject.empty())
        << r.output;
    EXPECT_EQ(ReadBytes(memory, SignatureLinear(639), 8), Patched()) << inject;
  }
}

// The real binary on a terminal of its own, until it is gone; `signal_at` is sent once the
// screen shows `prompt` (after the keys, typed one by one as each prompt comes).
struct TerminalRun {
  int status = -1;
  termios after{};
  std::string output;
};
TerminalRun RunOnTerminal(const std::string& folder, const std::vector<std::string>& argv,
                          const std::vector<std::pair<std::string, std::string>>& answers,
                          const std::string& prompt, int signal_at) {
  TerminalRun run;
  winsize size{};
  size.ws_col = 80;
  size.ws_row = 25;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    return run;
  }
  if (pid == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::size_t next = 0, seen = 0;
  bool signalled = false;
  while (true) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) run.output.append(buf, static_cast<std::size_t>(n));
    }
    if (next < answers.size() && run.output.find(answers[next].first, seen) != std::string::npos) {
      seen = run.output.find(answers[next].first, seen) + 1;
      EXPECT_EQ(write(master, answers[next].second.data(), answers[next].second.size()),
                static_cast<ssize_t>(answers[next].second.size()));
      ++next;
    } else if (!signalled && next == answers.size() &&
               run.output.find(prompt, seen) != std::string::npos) {
      kill(pid, signal_at);
      signalled = true;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      run.status = status;
      break;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the program hung; it wrote " << run.output.size() << " bytes";
      break;
    }
  }
  if (slave >= 0) {
    tcgetattr(slave, &run.after);
    close(slave);
  }
  close(master);
  return run;
}

// A signal at a prompt (the write-protect prompt, with the backup made and the disk not written)
// gives the terminal back, removes the temporary backup and the outputs' temporary files, and
// ends with 128 + the signal.
TEST_F(ReliabilityTest, ASignalAtAPromptRestoresTheTerminalAndRemovesTheBackup) {
  chmod(image.c_str(), 0444);
  std::string bin = testsupport::ProgramPath("defuser");
  for (int signal_number : {SIGTERM, SIGHUP, SIGINT}) {
    TerminalRun run =
        // The outputs' temporary files go too: nothing of the run stays in the folder.
        RunOnTerminal(work,
                      {bin, "--fda", image, "--trace", "trace.txt", "--report", "report.json",
                       "--speaker", "sound.wav", "A:"},
                      // The terminal gets the words one by one, with cursor moves.
                      {{"killed", "Y"}, {"written.", "Y"}}, "protected.", signal_number);
    ASSERT_TRUE(WIFEXITED(run.status)) << sigabbrev_np(signal_number);
    EXPECT_EQ(WEXITSTATUS(run.status), 128 + signal_number) << sigabbrev_np(signal_number);
    EXPECT_TRUE(run.after.c_lflag & ICANON) << sigabbrev_np(signal_number);
    EXPECT_TRUE(run.after.c_lflag & ECHO) << sigabbrev_np(signal_number);
    EXPECT_EQ(WorkFiles(), std::vector<std::string>{}) << sigabbrev_np(signal_number);
    EXPECT_EQ(ReadSector(image, 0), inf.infected) << sigabbrev_np(signal_number);
  }
}

// Under `ulimit -f 0` the backup cannot grow: the write fails as a full disk does (SIGXFSZ is
// ignored), nothing is written to the disk, and no temporary file stays.
TEST_F(ReliabilityTest, AFileSizeLimitIsAFailedWriteNotADeath) {
  testsupport::CommandResult r =
      testsupport::Run("cd " + Quote(work) + " && ulimit -f 0 && { " + Binary() + " --fda " +
                       Quote(image) + " --keys YY A: </dev/null >/dev/null; }");
  EXPECT_EQ(r.exit_code, defuser::kExitWriteFailed) << r.output;
  EXPECT_EQ(r.output,
            "defuser: cannot write the backup BOOT.VIR: File too large; the bootblock is not "
            "written\n");
  EXPECT_EQ(ReadSector(image, 0), inf.infected);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{});
}

// The folder's flush after the backup is made or named fails: the disk write has happened, so
// the screen stays, but stderr says so and the exit code is 3. A temporary backup left by a run
// that was killed is named so that it is recognised, and the next run in that folder points to
// it.
TEST_F(ReliabilityTest, FolderFlushesAndLeftoverBackupsAreTold) {
  if (testsupport::Run("strace -V").exit_code != 0) GTEST_SKIP() << "no strace";
  struct Case {
    std::string inject;  // strace's fault, or empty for none
    std::string leftover;
    int exit_code;
    std::string stderr_has;
  };
  const std::string folder_failed =
      ": the file is there, but its folder could not be flushed to the disk: Input/output error";
  const std::vector<Case> cases = {
      // The first fsync is of the folder after the temporary file is made, the third after
      // the rename.
      {"-e inject=fsync:error=EIO:when=3", "", 3, "defuser: BOOT.VIR" + folder_failed + "\n"},
      {"-e inject=fsync:error=EIO:when=1", "", 3, ".defuser-tmp" + folder_failed + "\n"},
      {"", "0A1B2C3D.defuser-tmp", 0,
       "defuser: 0A1B2C3D.defuser-tmp: a temporary file of an earlier run that ended before "
       "giving it its name; it may be the only copy of a backup made before a disk write\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(image);
    MakeDiskette(dir, "a.img", 360);
    inf = PlantR9(image, Chs{39, 1, 7}, k360K);
    for (const std::string& name : WorkFiles()) std::filesystem::remove(work + "/" + name);
    if (!c.leftover.empty()) testsupport::WriteFile(work + "/" + c.leftover, inf.infected);
    std::string run = c.inject.empty() ? Binary()
                                       : "ASAN_OPTIONS=detect_leaks=0 strace -f -o /dev/null " +
                                             c.inject + " " + Binary();
    testsupport::CommandResult r =
        // --no-undo: the journal's own flushes would shift the count.
        testsupport::Run("cd " + Quote(work) + " && { " + run + " --no-undo --fda " + Quote(image) +
                         " --keys YY A: </dev/null >/dev/null; }");
    EXPECT_EQ(r.exit_code, c.exit_code) << c.inject << c.leftover << "\n" << r.output;
    EXPECT_TRUE(Contains(r.output, c.stderr_has)) << r.output;
    EXPECT_EQ(ReadSector(image, 0), inf.clean) << c.inject << c.leftover;
    EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), inf.infected) << c.inject << c.leftover;
  }
}

// A removal of the unused backup that fails after a failed disk write ends the run, but the
// screen shows the write's failure first.
TEST_F(ReliabilityTest, AFailedRemovalAfterAFailedWriteKeepsTheWriteFailureOnTheScreen) {
  pc::RunResult r;
  {
    WriteFaultAfterBackup fault([](std::string_view op) { return op == "delete" ? EBUSY : 0; });
    r = Run({"--fda", image, "--keys", "YY", "A:"}, fault.hooks);
  }
  EXPECT_EQ(r.exit_code, defuser::kExitDeleteFailed);
  EXPECT_EQ(r.Row(23), std::string(2, ' ') +
                           "Writing the new bootblock failed (BIOS status CCh): the virus is not "
                           "killed.");
  EXPECT_TRUE(Contains(r.stderr_text, "cannot remove the unused backup ")) << r.stderr_text;
  EXPECT_EQ(ReadSector(image, 0), inf.infected);
}

}  // namespace
}  // namespace defuser_test
