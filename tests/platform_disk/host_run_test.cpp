// The disks and memory as a program run gets them from the machine options: forced geometry,
// the trace, refused images, memory files and the warm restart; and the real binary refusing one.
#include <functional>
#include <string>

#include "platform/api/program.h"
#include "tests/platform_disk/disk_fixture.h"

namespace {

using disktest::MarkedSector;
using pc::DiskAddress;
using testsupport::Quote;

// What the probe program does when run; set by each test.
std::function<void()> probe_body;

// The program description holds a plain function pointer, which cannot carry a lambda's captures,
// so it points here and the body comes from the global. A test must set probe_body before starting
// a run: calling an empty std::function throws.
void ProbeEntry() {
  probe_body();
}

// The trace lines of the BIOS disk and memory services, without those of other parts.
std::vector<std::string> BiosLines(const std::vector<std::string>& trace) {
  std::vector<std::string> lines;
  for (const std::string& line : trace) {
    // A backward search from position 0 can match only at the start of the line, so this is a
    // prefix test.
    if (line.rfind("int13 ", 0) == 0 || line.rfind("mem ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

const pc::ProgramInfo kProbe{"DISKPROBE", "reads and writes what a test asks", true, &ProbeEntry};

class ProgramRun : public ::testing::Test {
 protected:
  // The bodies capture locals of their test by reference, so the global must not keep one once
  // those locals are gone.
  ~ProgramRun() override { probe_body = nullptr; }
  testsupport::TempDir dir_;
};

TEST_F(ProgramRun, ForcedGeometryDecidesTheChsAndEveryRequestIsTraced) {
  std::string hd = dir_.File("hd.img");
  testsupport::MakeSparseFile(hd, 100 * 4 * 17 * 512);
  // Sectors count from 1, so sector 17 adds 16: (99 * 4 + 3) * 17 + 16 = 6799, the last of the
  // image's 100 * 4 * 17 = 6800 sectors.
  std::uint64_t last = (99 * 4 + 3) * 17 + 16;
  testsupport::WriteSector(hd, last, MarkedSector(last));
  bool match = false;
  std::uint8_t beyond = 0;
  probe_body = [&] {
    pc::SectorBuffer buffer{};
    // After the drive come head, cylinder, sector and count. The trace shows them in hex: ch=63 is
    // cylinder 99, cl=11 is sector 17.
    match = pc::BiosDiskRead(DiskAddress(pc::kFirstFixedDisk, 3, 99, 17, 1), buffer).ok() &&
            std::vector<std::uint8_t>(buffer.begin(), buffer.end()) == MarkedSector(last);
    // One past the 17 sectors of a track. The image does have data at that linear position, so the
    // refusal comes from the geometry and not from the end of the file.
    beyond = pc::BiosDiskRead(DiskAddress(pc::kFirstFixedDisk, 0, 0, 18, 1), buffer).status;
  };
  pc::RunResult r = pc::RunScripted(kProbe, {"--hda", hd, "--hda-chs", "100,4,17"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_TRUE(match);
  EXPECT_EQ(beyond, 0x04);
  EXPECT_EQ(BiosLines(r.trace), (std::vector<std::string>{
                                    "int13 ah=02 al=01 ch=63 cl=11 dh=03 dl=80 -> cf=0 ah=00",
                                    "int13 ah=02 al=01 ch=00 cl=12 dh=00 dl=80 -> cf=1 ah=04",
                                }));
}

TEST_F(ProgramRun, RefusedImageEndsTheRunBeforeTheProgramStarts) {
  std::string raw = testsupport::MakeDiskette(dir_, "a.img", 1440);
  std::string qcow = dir_.File("a.qcow2");
  testsupport::MustRun("qemu-img convert -f raw -O qcow2 " + Quote(raw) + " " + Quote(qcow));
  bool ran = false;
  probe_body = [&] { ran = true; };
  pc::RunResult r = pc::RunScripted(kProbe, {"--fda", qcow});
  EXPECT_FALSE(ran);
  EXPECT_EQ(r.exit_code, pc::kExitCannotOpen);
  EXPECT_EQ(r.stderr_text, "diskprobe: " + qcow +
                               ": a qcow2 image, not raw sectors; convert it first with "
                               "`qemu-img convert -O raw " +
                               qcow + " OUT.img`\n");
}

TEST_F(ProgramRun, MemoryFileAndBaseMemoryOverride) {
  std::string mem = dir_.File("mem.bin");
  // 1280 bytes cover the memory-size word at 413h but end far below 9FC00h, so the peek and the
  // poke there fall outside the file.
  std::vector<std::uint8_t> bytes(0x500);
  bytes[0x413] = 0x7F;  // 639 KB
  bytes[0x414] = 0x02;
  testsupport::WriteFile(mem, bytes);
  std::uint16_t size = 0;
  std::uint8_t top = 0;
  // Starts true so that the check for false also proves that the body ran.
  bool stored_past_end = true;
  probe_body = [&] {
    size = pc::BiosMemorySize();
    top = pc::PeekByte(0x9FC0, 0x0000);
    stored_past_end = pc::PokeByte(0x9FC0, 0x0000, 0x90);
  };
  pc::RunResult r = pc::RunScripted(kProbe, {"--memory", mem});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(size, 639);
  EXPECT_EQ(top, 0xFF);
  EXPECT_FALSE(stored_past_end);
  EXPECT_EQ(BiosLines(r.trace), (std::vector<std::string>{"mem 9FC0:0000 (9FC00) <- 90 refused"}));

  // The same body runs again and overwrites size. The option wins over the 639 in the file, and
  // the file comparison covers both runs: neither the refused store nor the override changed it.
  r = pc::RunScripted(kProbe, {"--memory", mem, "--memory-kb", "512"});
  EXPECT_EQ(size, 512);
  EXPECT_EQ(testsupport::ReadFile(mem), bytes);
}

TEST_F(ProgramRun, WarmRebootEndsTheRunWithTheFlagSet) {
  std::string mem = dir_.File("mem.bin");
  testsupport::MakeSparseFile(mem, pc::host::kConventionalMemoryBytes);
  bool returned = false;
  probe_body = [&] {
    pc::WarmReboot();
    // WarmReboot leaves by throwing, so control must not get here.
    returned = true;
  };
  pc::RunResult r = pc::RunScripted(kProbe, {"--no-undo", "--memory", mem});
  EXPECT_FALSE(returned);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stderr_text,
            "diskprobe: warm reboot: the machine restarts (warm-boot flag 1234h at 0040:0072)\n");
  std::vector<std::uint8_t> after = testsupport::ReadFile(mem);
  ASSERT_EQ(after.size(), pc::host::kConventionalMemoryBytes);
  // 0040:0072 is linear 400h + 72h = 472h, and the low byte of 1234h is stored first.
  EXPECT_EQ(after[0x472], 0x34);
  EXPECT_EQ(after[0x473], 0x12);
}

TEST(RealBinary, RefusesADynamicVhdWithTheHint) {
  testsupport::TempDir dir;
  std::string raw = testsupport::MakeDiskette(dir, "a.img", 720);
  std::string vhd = dir.File("a.vhd");
  testsupport::MustRun("qemu-img convert -f raw -O vpc -o subformat=dynamic " + Quote(raw) + " " +
                       Quote(vhd));
  testsupport::CommandResult r =
      testsupport::Run(Quote(testsupport::ProgramPath("veldon")) + " --keys '' --fda " +
                       Quote(vhd) + " A </dev/null");
  EXPECT_EQ(r.exit_code, pc::kExitCannotOpen) << r.output;
  EXPECT_EQ(r.output, "veldon: " + vhd +
                          ": a dynamic VHD, not raw sectors; convert it first with `qemu-img "
                          "convert -O raw " +
                          vhd + " OUT.img`\n");
}

}  // namespace
