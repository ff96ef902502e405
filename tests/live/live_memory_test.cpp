// defuser against the RAM of a running QEMU: the guest watches the resident copy's bytes and says
// on its debug console what it saw, so the patch is checked from inside the running machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
#include "tests/live/live_process.h"
#include "tests/support/images.h"

namespace {

using live::ChildGuard;
using live::Clock;
using live::kPollInterval;
using live::TerminalRun;

constexpr const char* kQemu = "qemu-system-i386";
// Far more than a boot takes (well under a second); only a hang runs into it.
constexpr auto kBootLimit = std::chrono::seconds(30);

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
    pid_t pid = live::Spawn(std::move(args), log_);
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
