// QEMU's image locks against the real programs: a disk that a running QEMU holds is never written
// (only read), not even by --undo-apply; QEMU refuses to start on a disk that a program is
// writing; and of two programs writing one image the second finds it in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/api/exit_codes.h"
#include "tests/boot/harness/qemu.h"
#include "tests/live/live_process.h"
#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"
#include "tests/veldon/infect.h"

namespace {

using live::ChildGuard;
using live::Clock;
using live::TerminalRun;
using testsupport::Quote;
using testsupport::ReadFile;

constexpr const char* kQemu = "qemu-system-i386";
// QEMU opens its drives and takes their locks well within a second; only a hang reaches these.
constexpr auto kLockLimit = std::chrono::seconds(20);
constexpr auto kExitLimit = std::chrono::milliseconds(20000);
// A scripted run takes well under a second.
constexpr const char* kRunLimit = "timeout -k 5 60 ";

// The lock byte QEMU holds while it lets no one else write the image (200 + the write
// permission): every way it opens a drive holds it.
constexpr off_t kNoOtherWriterByte = 201;

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether another process holds `image` so that no one else may write it.
bool HeldAgainstWriters(const std::string& image) {
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kNoOtherWriterByte;
  probe.l_len = 1;
  bool held = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  close(fd);
  return held;
}

// A QEMU PC, stopped before its first instruction (-S), with `image` as its diskette drive A:
// opened as `drive_mode` gives it ("" read-write, "readonly=on", "snapshot=on").
class QemuDrive {
 public:
  QemuDrive(const testsupport::TempDir& dir, const std::string& image,
            const std::string& drive_mode)
      : image_(image), log_(dir.File("qemu-" + std::to_string(++started_) + ".log")) {
    std::string drive = "if=none,id=d0,format=raw,file=" + image;
    if (!drive_mode.empty()) drive += "," + drive_mode;
    pid_t pid = live::Spawn(
        {kQemu, "-M", "pc", "-accel", "tcg", "-m", "16", "-display", "none", "-nic", "none",
         "-nodefaults", "-S", "-drive", drive, "-device", "floppy,unit=0,drive=d0"},
        log_);
    if (pid > 0) qemu_.emplace(pid);
  }

  // Waits until QEMU holds the image's locks; false when it ends or the limit passes first.
  bool WaitForLocks() {
    const auto deadline = Clock::now() + kLockLimit;
    while (Clock::now() < deadline && qemu_ && qemu_->Alive()) {
      if (HeldAgainstWriters(image_)) return true;
      std::this_thread::sleep_for(live::kPollInterval);
    }
    return false;
  }
  // QEMU's exit code once it ends by itself within the limit, else -1.
  int WaitForExit() { return qemu_ ? qemu_->WaitForExit(kExitLimit) : -1; }
  std::string Log() const { return ReadWhole(log_); }

 private:
  static inline int started_ = 0;
  std::string image_, log_;
  std::optional<ChildGuard> qemu_;
};

const char* const kDriveModes[] = {"", "readonly=on", "snapshot=on"};

std::string ModeName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name = info.param[0] == '\0' ? "read_write" : info.param;
  return name.substr(0, name.find('='));
}

class ImageLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bootharness::QemuAvailable()) GTEST_SKIP() << kQemu << " is not installed";
  }
  // A diskette whose boot record carries a virus that trawler offers to remove.
  std::string InfectedDiskette(const std::string& name) {
    std::string image = testsupport::MakeDiskette(dir_, name, 360);
    trawler::testing::Plant(image, 0, trawler::testing::kPlantOffset,
                            trawler::testing::SignatureBytes(10));
    return image;
  }
  // A fixed disk with a virus in its partition record and another in its boot record.
  std::string InfectedFixedDisk(const std::string& name) {
    std::string image = testsupport::MakeFixedDisk(dir_, name, 16);
    trawler::testing::Plant(image, 0, trawler::testing::kPlantOffset,
                            trawler::testing::SignatureBytes(12));
    trawler::testing::Plant(image, trawler::testing::kPartitionLba, trawler::testing::kPlantOffset,
                            trawler::testing::SignatureBytes(10));
    return image;
  }
  // The real trawler, scripted, bounded in time; stdout and stderr together.
  testsupport::CommandResult Trawler(const std::string& args) {
    return testsupport::Run(std::string(kRunLimit) + Quote(testsupport::ProgramPath("trawler")) +
                            " " + args);
  }

  // Declared first, so that every child is gone before its folder is removed.
  testsupport::TempDir dir_;
};

class QemuHoldsTheImage : public ImageLockTest,
                          public ::testing::WithParamInterface<const char*> {};

// A program's repair of an infected diskette, and its scan that declines.
struct Repair {
  const char* program;
  const char* repair_keys;
  const char* refused;   // the result on the screen when the write is refused
  const char* repaired;  // ... when it is made
  const char* scan_keys;
  const char* found;          // what the scan shows
  const char* write_trace;    // how a write starts in the trace
  const char* write_refused;  // and how it ends when the disk is write-protected (03h)
};
const Repair kRepairs[] = {
    {"trawler", "YC", "Error writing drive A:", "Boot record is repaired", "NN",
     "found in boot sector", "INT 26h write ", "failed, AX=0300h"},
    {"veldon", "Y", "but couldn't be cleaned.!", "and CLEANED.", "N", "Tavik FOUND in boot sector.",
     "int13 ah=03 ", "-> cf=1 ah=03"},
};

class QemuHoldsTheImageAgainst
    : public ImageLockTest,
      public ::testing::WithParamInterface<std::tuple<Repair, const char*>> {};

// Whichever way QEMU has the diskette open, a program's repair is answered as by a
// write-protected disk (status 03h), one line says which file is in use, and nothing is written;
// a scan runs as ever.
TEST_P(QemuHoldsTheImageAgainst, TheRepairIsRefusedAndTheScanRuns) {
  const auto& [repair, mode] = GetParam();
  const std::string image = testsupport::MakeDiskette(dir_, "a.img", 360);
  if (std::string(repair.program) == "veldon") {
    veldon_test::Infect(image, image, veldon_test::DiskGeometry{2, 9}, veldon_test::Chs{39, 1, 8},
                        pc::kDriveA);
  } else {
    trawler::testing::Plant(image, 0, trawler::testing::kPlantOffset,
                            trawler::testing::SignatureBytes(10));
  }
  const std::vector<std::uint8_t> first = ReadFile(image);
  QemuDrive qemu(dir_, image, mode);
  ASSERT_TRUE(qemu.WaitForLocks()) << qemu.Log();

  const std::string program = Quote(testsupport::ProgramPath(repair.program));
  const std::string journal = dir_.File("run.undo");
  const std::string trace = dir_.File("trace.txt");
  testsupport::CommandResult run = testsupport::Run(
      std::string(kRunLimit) + program + " --undo " + Quote(journal) + " --trace " + Quote(trace) +
      " --fda " + Quote(image) + " --keys " + repair.repair_keys + " A:");
  EXPECT_NE(run.output.find(repair.refused), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find(repair.repaired), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(std::string(repair.program) + ": " + image +
                            " is in use by another process (a running QEMU?) that lets no "
                            "other program write it"),
            std::string::npos)
      << run.output;
  // Every write the program asked for was answered "write-protected".
  int writes = 0;
  std::istringstream lines(ReadWhole(trace));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(repair.write_trace, 0) != 0) continue;
    ++writes;
    EXPECT_TRUE(line.ends_with(repair.write_refused)) << line;
  }
  EXPECT_GT(writes, 0) << ReadWhole(trace);
  EXPECT_EQ(ReadFile(image), first);
  EXPECT_FALSE(std::filesystem::exists(journal)) << "a journal of nothing written";

  testsupport::CommandResult scan =
      testsupport::Run(std::string(kRunLimit) + program + " --fda " + Quote(image) + " --keys " +
                       repair.scan_keys + " A:");
  EXPECT_NE(scan.output.find(repair.found), std::string::npos) << scan.output;
  EXPECT_EQ(scan.output.find("in use"), std::string::npos) << scan.output;
  EXPECT_EQ(ReadFile(image), first);
}

INSTANTIATE_TEST_SUITE_P(DriveModes, QemuHoldsTheImageAgainst,
                         ::testing::Combine(::testing::ValuesIn(kRepairs),
                                            ::testing::ValuesIn(kDriveModes)),
                         [](const auto& info) {
                           const char* mode = std::get<1>(info.param);
                           std::string name = mode[0] == '\0' ? "read_write" : mode;
                           return std::string(std::get<0>(info.param).program) + "_" +
                                  name.substr(0, name.find('='));
                         });

// While trawler waits at its question after a repair it still holds the image for writing:
// QEMU, however it would open the drive, refuses to start on it; once trawler ends, it starts.
TEST_P(QemuHoldsTheImage, QemuRefusesADiskThatAProgramIsWriting) {
  const std::string image = InfectedDiskette("a.img");
  TerminalRun run(
      {testsupport::ProgramPath("trawler"), "--undo", dir_.File("run.undo"), "--fda", image, "A:"});
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitForText("Do you want to remove this virus (Y/N) ? ")) << run.screen().Text();
  ASSERT_TRUE(run.Type("Y"));
  ASSERT_TRUE(run.WaitForText("(R)eboot or (C)ontinue ? ")) << run.screen().Text();
  ASSERT_NE(run.screen().Text().find("Boot record is repaired."), std::string::npos);
  const std::vector<std::uint8_t> repaired = ReadFile(image);

  {
    QemuDrive refused(dir_, image, GetParam());
    EXPECT_NE(refused.WaitForExit(), 0) << refused.Log();
    EXPECT_NE(refused.Log().find("Failed to get"), std::string::npos) << refused.Log();
    EXPECT_NE(refused.Log().find("Is another process using the image [" + image + "]?"),
              std::string::npos)
        << refused.Log();
  }
  EXPECT_EQ(ReadFile(image), repaired);

  ASSERT_TRUE(run.Type("C"));
  EXPECT_EQ(run.WaitForEnd(), 0) << run.screen().Text();
  QemuDrive after(dir_, image, GetParam());
  EXPECT_TRUE(after.WaitForLocks()) << after.Log();
}

INSTANTIATE_TEST_SUITE_P(DriveModes, QemuHoldsTheImage, ::testing::ValuesIn(kDriveModes), ModeName);

// Two trawlers on one fixed disk: the first has repaired the partition record and waits; the
// second finds the boot record's virus, and its repair is refused as write-protected. The disk
// ends as the first run alone leaves it, and each journal undoes only its own run.
TEST_F(ImageLockTest, TheSecondOfTwoWritersFindsTheImageInUse) {
  const std::string disk = InfectedFixedDisk("disk.img");
  const std::vector<std::uint8_t> first = ReadFile(disk);
  // What one run alone makes of the disk.
  const std::string alone = dir_.File("alone.img");
  std::filesystem::copy_file(disk, alone);
  ASSERT_EQ(Trawler("--no-undo --hda " + Quote(alone) + " --keys YCYC C:").exit_code, 0);
  ASSERT_NE(ReadFile(alone), first);

  const std::string first_journal = dir_.File("first.undo");
  TerminalRun writer(
      {testsupport::ProgramPath("trawler"), "--undo", first_journal, "--hda", disk, "C:"});
  ASSERT_TRUE(writer.started());
  ASSERT_TRUE(writer.WaitForText("Do you want to remove this virus (Y/N) ? "))
      << writer.screen().Text();
  ASSERT_TRUE(writer.Type("Y"));
  ASSERT_TRUE(writer.WaitForText("(R)eboot or (C)ontinue ? ")) << writer.screen().Text();

  const std::string second_journal = dir_.File("second.undo");
  testsupport::CommandResult second =
      Trawler("--undo " + Quote(second_journal) + " --hda " + Quote(disk) + " --keys YCYC C:");
  EXPECT_NE(second.output.find("found in boot sector"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find("Error writing drive C:"), std::string::npos) << second.output;
  EXPECT_EQ(second.output.find("Boot record is repaired"), std::string::npos) << second.output;
  EXPECT_NE(second.output.find(disk + " is in use by another process"), std::string::npos)
      << second.output;
  EXPECT_FALSE(std::filesystem::exists(second_journal));

  ASSERT_TRUE(writer.Type("C"));
  ASSERT_TRUE(writer.WaitForText("found in boot sector")) << writer.screen().Text();
  ASSERT_TRUE(writer.Type("YC"));
  EXPECT_EQ(writer.WaitForEnd(), 0) << writer.screen().Text();
  EXPECT_EQ(ReadFile(disk), ReadFile(alone));

  testsupport::CommandResult undo =
      testsupport::Run(std::string(kRunLimit) + Quote(testsupport::ProgramPath("trawler")) +
                       " --undo-apply " + Quote(first_journal));
  EXPECT_EQ(undo.exit_code, 0) << undo.output;
  EXPECT_EQ(ReadFile(disk), first);
}

// --undo-apply is a writer like any other: while QEMU has the disk open it puts nothing back and
// says why; once QEMU is gone the same journal undoes the run.
TEST_F(ImageLockTest, AnUndoWaitsUntilQemuLetsTheDiskGo) {
  const std::string image = InfectedDiskette("a.img");
  const std::vector<std::uint8_t> first = ReadFile(image);
  const std::string journal = dir_.File("run.undo");
  ASSERT_EQ(
      Trawler("--undo " + Quote(journal) + " --fda " + Quote(image) + " --keys YC A:").exit_code,
      0);
  const std::vector<std::uint8_t> repaired = ReadFile(image);
  ASSERT_NE(repaired, first);

  {
    QemuDrive qemu(dir_, image, "");
    ASSERT_TRUE(qemu.WaitForLocks()) << qemu.Log();
    testsupport::CommandResult undo = Trawler("--undo-apply " + Quote(journal));
    EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.output;
    EXPECT_NE(undo.output.find(image + " is in use by another process"), std::string::npos)
        << undo.output;
    EXPECT_NE(undo.output.find("0 put back, 0 already as before, 1 left as they are"),
              std::string::npos)
        << undo.output;
    EXPECT_EQ(ReadFile(image), repaired);
  }
  testsupport::CommandResult undo = Trawler("--undo-apply " + Quote(journal));
  EXPECT_EQ(undo.exit_code, 0) << undo.output;
  EXPECT_EQ(ReadFile(image), first);
}

}  // namespace
