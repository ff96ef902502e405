// A diskette swapped while a program waits for a key: the drive serves the new one, with its own
// geometry, write protection and undo identity, from its next use on. Over loop devices (skipped
// where this machine may not attach them) and image files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/api/program.h"
#include "platform/host/media/image_locks.h"
#include "platform/layout/bpb.h"
#include "platform/pc/machine.h"
#include "platform/run/undo_journal.h"
#include "tests/support/images.h"
#include "tests/support/machine.h"
#include "tests/support/report.h"
#include "tests/veldon/infect.h"
#include "trawler/program.h"
#include "trawler/virus_table.h"
#include "veldon/program.h"

namespace {

using testsupport::MakeDiskette;
using testsupport::MustRun;
using testsupport::Quote;
using testsupport::ReadSector;
using testsupport::TempDir;
using testsupport::WriteSector;
using Bytes = std::vector<std::uint8_t>;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A loop device over an image file. It is detached as soon as it is attached, while this object
// holds it open: the kernel then lets it go when the last descriptor closes, so that no way out
// of the test (a failed assertion, a crash, a kill) leaves it behind.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& image, bool read_only = false) {
    testsupport::CommandResult r = testsupport::Run(
        std::string("losetup -f --show ") + (read_only ? "-r " : "") + Quote(image) + " 2>&1");
    const std::string device = Trimmed(r.output);
    if (r.exit_code != 0 || !std::filesystem::is_block_file(device)) return;
    fd_ = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    testsupport::Run("losetup -d " + Quote(device) + " 2>&1");
    if (fd_ >= 0) device_ = device;
  }
  ~LoopDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }
  // The image file was given a new size: the device takes it (as another diskette's).
  void TakeNewSize() const { MustRun("losetup -c " + Quote(device_)); }

 private:
  std::string device_;
  int fd_ = -1;
};

void PointLink(const std::string& link, const std::string& target) {
  std::filesystem::remove(link);
  std::filesystem::create_symlink(target, link);
}

// A sector whose bytes tell the diskette and the block they came from.
Bytes Marked(char diskette, std::uint64_t lba) {
  Bytes s(pc::kSectorSize);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint8_t>(diskette + lba * 7 + i);
  }
  return s;
}

Bytes Read(const pc::DiskRegisters& at, std::uint8_t& status) {
  pc::SectorBuffer buffer{};
  status = pc::BiosDiskRead(at, buffer).status;
  return Bytes(buffer.begin(), buffer.end());
}

// C/H/S 79/1/9 is block 2870 of a 1.44M diskette and block 1439, the last, of a 720K one.
constexpr pc::DiskRegisters kProbe = pc::DiskAddress(pc::kDriveA, 1, 79, 9, 1);

struct Swap {
  const char* what;
  // Sets the drive's path up over the first diskette; returns false to skip (no loop devices).
  std::function<bool(const TempDir&, const std::string& first, const std::string& second,
                     std::string& path)>
      attach;
  // Puts the second diskette in.
  std::function<void()> swap;
};

// At the first use after a key wait, the drive holds the diskette now in it: its sectors at its
// own geometry (a 720K diskette after a 1.44M one), however it was swapped.
TEST(MediaChange, TheNextUseAfterAKeyWaitServesTheDisketteNowInTheDrive) {
  std::vector<std::unique_ptr<LoopDevice>> loops;
  auto loop = [&](const std::string& image, bool read_only = false) -> const LoopDevice* {
    loops.push_back(std::make_unique<LoopDevice>(image, read_only));
    return loops.back()->device().empty() ? nullptr : loops.back().get();
  };
  std::string link, first_copy, second_copy;
  const LoopDevice* same = nullptr;
  const std::vector<Swap> swaps = {
      {"another device at the drive's path (a re-pointed link)",
       [&](const TempDir& dir, const std::string& a, const std::string& b, std::string& path) {
         const LoopDevice* la = loop(a);
         const LoopDevice* lb = loop(b);
         if (la == nullptr || lb == nullptr) return false;
         path = link = dir.File("drive");
         second_copy = lb->device();
         PointLink(link, la->device());
         return true;
       },
       [&] { PointLink(link, second_copy); }},
      {"the same device with a diskette of another size",
       [&](const TempDir&, const std::string& a, const std::string& b, std::string& path) {
         same = loop(a);
         if (same == nullptr) return false;
         first_copy = a, second_copy = b;
         path = same->device();
         return true;
       },
       [&] {
         std::filesystem::copy_file(second_copy, first_copy,
                                    std::filesystem::copy_options::overwrite_existing);
         same->TakeNewSize();
       }},
      {"an image file renamed over the drive's",
       [&](const TempDir&, const std::string& a, const std::string& b, std::string& path) {
         path = first_copy = a, second_copy = b;
         return true;
       },
       [&] { std::filesystem::rename(second_copy, first_copy); }},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.what);
    TempDir dir;
    const std::string a = MakeDiskette(dir, "a.img", 1440);
    const std::string b = MakeDiskette(dir, "b.img", 720);
    WriteSector(a, 2870, Marked('a', 2870));
    WriteSector(b, 1439, Marked('b', 1439));
    std::string path;
    if (!s.attach(dir, a, b, path)) GTEST_SKIP() << "no loop device can be attached here";
    const std::string journal = dir.File("run.undo");
    std::optional<testsupport::TestPc> pc;
    pc.emplace(pc::MachineConfig{
        .drives = testsupport::Drives({.fda = path}), .console = {.keys = "xx"}, .undo = journal});
    std::uint8_t status = 0xFF;
    EXPECT_EQ(Read(kProbe, status), Marked('a', 2870));
    EXPECT_EQ(status, 0);
    const pc::DiskRegisters second = pc::DiskAddress(pc::kDriveA, 0, 0, 2, 1);
    EXPECT_EQ(pc::BiosDiskWrite(second, Marked('w', 1)).status, 0);
    s.swap();
    // Without a key wait the program has had no moment in which a diskette could change.
    Read(kProbe, status);
    EXPECT_EQ((*pc)->drives[0]->geometry().sectors, 18u);
    pc::ReadKey();
    EXPECT_EQ(Read(kProbe, status), Marked('b', 1439));
    EXPECT_EQ(status, 0);
    EXPECT_EQ((*pc)->drives[0]->geometry().sectors, 9u);
    EXPECT_EQ((*pc)->drives[0]->sector_count(), 1440u);
    // DOS sees the new diskette too: its allocation units are the 720K format's.
    EXPECT_EQ(pc::DosGetAllocationInfo(1).dx, 713);
    // (Not sector 1 again: what the program wrote there on the first diskette is what it knows of
    // it, and the second holds something else.)
    EXPECT_EQ(pc::BiosDiskWrite(pc::DiskAddress(pc::kDriveA, 0, 0, 3, 1), Marked('w', 2)).status,
              0);
    EXPECT_TRUE(pc->run().notices.empty()) << pc->run().notices.front();
    pc.reset();
    // The journal keeps each diskette's change under an image of its own: drive 00h both, by the
    // drive's path, each with its size.
    std::string why;
    const std::optional<pc::host::UndoKey> key = pc::host::LoadUndoKey(false, why);
    ASSERT_TRUE(key) << why;
    pc::host::UndoReadError error;
    std::optional<pc::host::UndoJournalContents> j =
        pc::host::ParseUndoJournal(testsupport::ReadFile(journal), &*key, error);
    ASSERT_TRUE(j) << error.text;
    ASSERT_EQ(j->images.size(), 2u);
    EXPECT_EQ(j->images[0].size, 1474560u);
    EXPECT_EQ(j->images[1].size, 737280u);
    for (const pc::host::UndoImage& image : j->images) {
      EXPECT_EQ(image.target, pc::kDriveA);
      EXPECT_EQ(image.path, path);
    }
    ASSERT_EQ(j->changes.size(), 2u);
    EXPECT_EQ(j->changes[0].image, 0u);
    EXPECT_EQ(j->changes[1].image, 1u);
  }
}

// A diskette of the same size is told from another by its first sector, read from the device
// itself (past what the kernel cached of the one before); a write-protected one is protected;
// a drive with no diskette it can serve answers as empty, and serves the next one put in.
TEST(MediaChange, SameSizeWriteProtectionAndAnEmptyDrive) {
  TempDir dir;
  const std::string a = MakeDiskette(dir, "a.img", 1440);
  const std::string a2 = MakeDiskette(dir, "a2.img", 1440);
  const std::string b = MakeDiskette(dir, "b.img", 720);
  WriteSector(a2, 0, Marked('A', 0));
  LoopDevice same(a);
  LoopDevice protected_b(b, /*read_only=*/true);
  if (same.device().empty() || protected_b.device().empty()) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  const std::string link = dir.File("drive");
  PointLink(link, same.device());
  testsupport::TestPc pc(
      {.drives = testsupport::Drives({.fda = link}), .console = {.keys = "xxxx"}, .no_undo = true});
  std::uint8_t status = 0xFF;
  const pc::DiskRegisters first = pc::DiskAddress(pc::kDriveA, 0, 0, 1, 1);
  const Bytes a0 = Read(first, status);
  ASSERT_EQ(status, 0);

  std::filesystem::copy_file(a2, a, std::filesystem::copy_options::overwrite_existing);
  pc::ReadKey();
  // What the program read from the first diskette, written back, would land on the second: it is
  // refused as a write over a sector that changed since it was read.
  EXPECT_EQ(pc::BiosDiskWrite(first, a0).status,
            static_cast<std::uint8_t>(pc::DiskStatus::WriteFault));
  EXPECT_EQ(Read(first, status), Marked('A', 0));
  EXPECT_EQ(ReadSector(a, 0), Marked('A', 0));

  const Bytes b0 = ReadSector(b, 0);
  PointLink(link, protected_b.device());
  pc::ReadKey();
  EXPECT_EQ(Read(first, status), b0);
  EXPECT_EQ(pc::BiosDiskWrite(first, Marked('w', 0)).status,
            static_cast<std::uint8_t>(pc::DiskStatus::WriteProtected));
  EXPECT_EQ(ReadSector(b, 0), b0);

  PointLink(link, dir.File("nothing"));
  pc::ReadKey();
  Read(first, status);
  EXPECT_EQ(status, static_cast<std::uint8_t>(pc::DiskStatus::Timeout));
  ASSERT_EQ(pc.run().notices.size(), 2u);
  EXPECT_NE(pc.run().notices[0].find("sector 0 changed since the program read it"),
            std::string::npos)
      << pc.run().notices[0];
  EXPECT_EQ(pc.run().notices[1], link +
                                     ": No such file or directory: the medium put in was not "
                                     "served, and the drive answered as an empty one (status 80h) "
                                     "until another was put in");

  PointLink(link, protected_b.device());
  pc::ReadKey();
  EXPECT_EQ(Read(first, status), ReadSector(b, 0));
  EXPECT_EQ(status, 0);
}

// Whether a process other than the asking one (any open file description but this new one)
// holds QEMU's "no other writer" lock on `path`.
bool WriterLockHeld(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = pc::host::kQemuNoShareLockBase + pc::host::kQemuWrite;
  probe.l_len = 1;
  const bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

// The locks that keep QEMU off a disk the program writes are on the diskette in the drive: the
// first write to the new one takes them there, and the old one is let go.
TEST(MediaChange, TheWritersLocksFollowTheDiskette) {
  TempDir dir;
  const std::string a = MakeDiskette(dir, "a.img", 1440);
  const std::string b = MakeDiskette(dir, "b.img", 720);
  LoopDevice la(a), lb(b);
  if (la.device().empty() || lb.device().empty()) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  const std::string link = dir.File("drive");
  PointLink(link, la.device());
  testsupport::TestPc pc(
      {.drives = testsupport::Drives({.fda = link}), .console = {.keys = "x"}, .no_undo = true});
  const pc::DiskRegisters third = pc::DiskAddress(pc::kDriveA, 0, 0, 3, 1);
  ASSERT_EQ(pc::BiosDiskWrite(third, Marked('a', 2)).status, 0);
  EXPECT_TRUE(WriterLockHeld(la.device()));
  EXPECT_FALSE(WriterLockHeld(lb.device()));
  PointLink(link, lb.device());
  pc::ReadKey();
  // Another sector: the one written before holds on this diskette what the program never saw.
  ASSERT_EQ(pc::BiosDiskWrite(pc::DiskAddress(pc::kDriveA, 0, 0, 4, 1), Marked('b', 3)).status, 0);
  EXPECT_TRUE(WriterLockHeld(lb.device()));
  EXPECT_FALSE(WriterLockHeld(la.device()));
  EXPECT_EQ(ReadSector(b, 3), Marked('b', 3));
  EXPECT_EQ(ReadSector(a, 2), Marked('a', 2));
}

using veldon_test::Chs;
using veldon_test::DiskGeometry;
using veldon_test::Infect;
using veldon_test::Infection;

// The cleaned sector: bytes 0-1 and 54-91 as before the infection, the rest as the virus left it.
Bytes Cleaned(const Infection& inf) {
  Bytes s = inf.infected;
  std::copy_n(inf.original.begin(), 2, s.begin());
  std::copy_n(inf.original.begin() + 54, 38, s.begin() + 54);
  return s;
}

// One veldon loop over a USB-style drive: a 1.44M diskette is cleaned, a 720K one goes in at the
// drive prompt and is cleaned too, its hidden block found at its own geometry. The undo journal
// keeps one image for each diskette, and puts back only the one in the drive.
TEST(MediaChange, OneVeldonLoopCleansTwoDiskettesOfTwoFormats) {
  TempDir dir;
  const std::string x = MakeDiskette(dir, "x.img", 1440);
  const std::string y = MakeDiskette(dir, "y.img", 720);
  const Infection in_x = Infect(x, x, DiskGeometry{2, 18}, Chs{79, 1, 17}, pc::kDriveA);
  const Infection in_y = Infect(y, y, DiskGeometry{2, 9}, Chs{79, 1, 8}, pc::kDriveA);
  LoopDevice lx(x), ly(y);
  if (lx.device().empty() || ly.device().empty()) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  const std::string drive = dir.File("usb-floppy");
  PointLink(drive, lx.device());
  int waits = 0;
  pc::TestHooks hooks;
  hooks.before_key_wait = [&](const pc::host::ConsoleDevice&) {
    // The second drive prompt: the first diskette is cleaned, the user puts the other in.
    if (++waits == 4) PointLink(drive, ly.device());
  };
  const std::string journal = dir.File("run.undo");
  const pc::RunResult r = pc::RunScripted(
      kVeldonProgram, {"--undo", journal, "--fda", drive, "--keys", "AY.AY.{Esc}"}, hooks);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(waits, 7);
  // The last check's verdict, under the prompt that Esc answered.
  EXPECT_EQ(r.Row(14), "    drive : ?            Tavik FOUND in boot sector.");
  EXPECT_EQ(ReadSector(x, 0), Cleaned(in_x));
  EXPECT_EQ(ReadSector(y, 0), Cleaned(in_y));

  // Two images of drive 00h by the same path: one for each diskette, each with its own size.
  const pc::RunResult undo = pc::RunScripted(kVeldonProgram, {"--undo-apply", journal});
  EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text;
  EXPECT_NE(undo.stdout_text.find(drive + ", drive 00h, LBA 0: put back"), std::string::npos)
      << undo.stdout_text;
  EXPECT_NE(undo.stderr_text.find(drive + " is no longer the device the run wrote"),
            std::string::npos)
      << undo.stderr_text;
  EXPECT_EQ(ReadSector(y, 0), in_y.infected);
  EXPECT_EQ(ReadSector(x, 0), Cleaned(in_x));
  PointLink(drive, lx.device());
  const pc::RunResult undo_x = pc::RunScripted(kVeldonProgram, {"--undo-apply", journal});
  EXPECT_EQ(ReadSector(x, 0), in_x.infected) << undo_x.stdout_text;
}

// The report of that loop when the first diskette is declined: its finding stays, though the
// same sector of the next diskette was written, so the run is partly repaired, not repaired.
TEST(MediaChange, AWriteToTheNextDisketteRemovesNoFindingOfTheOneBefore) {
  TempDir dir;
  const std::string x = MakeDiskette(dir, "x.img", 1440);
  const std::string y = MakeDiskette(dir, "y.img", 720);
  Infect(x, x, DiskGeometry{2, 18}, Chs{79, 1, 17}, pc::kDriveA);
  const Infection in_y = Infect(y, y, DiskGeometry{2, 9}, Chs{79, 1, 8}, pc::kDriveA);
  const std::string drive = dir.File("a.img");
  std::filesystem::copy_file(x, drive);
  int waits = 0;
  pc::TestHooks hooks;
  hooks.before_key_wait = [&](const pc::host::ConsoleDevice&) {
    if (++waits == 4) std::filesystem::rename(y, drive);
  };
  const std::string report = dir.File("run.json");
  const pc::RunResult r = pc::RunScripted(
      kVeldonProgram, {"--no-undo", "--report", report, "--fda", drive, "--keys", "AN.AY.{Esc}"},
      hooks);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(ReadSector(drive, 0), Cleaned(in_y));
  const testsupport::ReportFile file(report);
  EXPECT_EQ(file.Json("[.findings[] | {lba, removed}]"),
            R"([{"lba":0,"removed":false},{"lba":0,"removed":true}])");
  EXPECT_EQ(file.Query(".outcome"), "partly-repaired");
}

// trawler over the same drive: the diskette swapped at its question is the one DOS describes
// when the boot record is rebuilt, so the new record carries the 720K diskette's own parameters
// and its files stay readable.
TEST(MediaChange, TrawlerRebuildsForTheDisketteInTheDrive) {
  TempDir dir;
  const std::string x = MakeDiskette(dir, "x.img", 1440);
  const std::string y = MakeDiskette(dir, "y.img", 720);
  MustRun("echo hello > " + Quote(dir.File("hello.txt")) + " && mcopy -i " + Quote(y) + " " +
          Quote(dir.File("hello.txt")) + " ::HELLO.TXT");
  const trawler::String255 signature =
      trawler::HexToBytes(trawler::String255(trawler::VirusTable.at(11).Signature.view()));
  for (const std::string& image : {x, y}) {
    Bytes boot = ReadSector(image, 0);
    std::copy(signature.bytes().begin(), signature.bytes().end(), boot.begin() + 200);
    WriteSector(image, 0, boot);
  }
  const Bytes x_before = testsupport::ReadFile(x);
  LoopDevice lx(x), ly(y);
  if (lx.device().empty() || ly.device().empty()) {
    GTEST_SKIP() << "no loop device can be attached here";
  }
  const std::string drive = dir.File("usb-floppy");
  PointLink(drive, lx.device());
  pc::TestHooks hooks;
  hooks.before_key_wait = [&](const pc::host::ConsoleDevice&) { PointLink(drive, ly.device()); };
  const pc::RunResult r =
      pc::RunScripted(kTrawlerProgram, {"--no-undo", "--fda", drive, "--keys", "YC", "A:"}, hooks);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_NE(r.stdout_text.find("Boot record is repaired."), std::string::npos) << r.stdout_text;
  EXPECT_EQ(testsupport::ReadFile(x), x_before);
  const pc::layout::Bpb bpb = pc::layout::ReadBpb(ReadSector(y, 0));
  EXPECT_EQ(bpb.total(), 1440u);
  EXPECT_EQ(bpb.sectors_per_track, 9u);
  EXPECT_EQ(testsupport::Run("mtype -i " + Quote(y) + " ::HELLO.TXT").output, "hello\n");
}

}  // namespace
