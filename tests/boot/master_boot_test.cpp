// MasterBootTemplate's program on a CPU emulator over a real fixed-disk image: relocation, the
// partition table checks, the load of the active partition's boot sector and every message.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/boot/bios_emulator.h"
#include "tests/boot/boot_images.h"
#include "trawler/boot/templates.h"

namespace boottest {
namespace {

namespace layout = trawler::boot;
using testsupport::TempDir;

constexpr std::uint32_t kRelocated = layout::kRelocatedMbrAddress;
constexpr std::uint8_t kFixedDisk = 0x80;

class MasterBoot : public testing::Test {
 protected:
  void SetUp() override {
    // Tests change mbr_ in memory and start that copy directly, so edits to the table never reach
    // sector 0 of the image. The partition behind it is still read from the image.
    image_ = MakeBootFixedDisk(dir_, Template::kV4);
    mbr_ = testsupport::ReadSector(image_, 0);
    // The table as sfdisk wrote it has one active entry, first.
    entry_.assign(mbr_.begin() + layout::kPartitionTable,
                  mbr_.begin() + layout::kPartitionTable + 16);
    // The tests rely on this entry being active, since MoveEntryTo() copies it whole, indicator
    // included.
    ASSERT_EQ(entry_[0], 0x80);
    emu_.AttachDisk(kFixedDisk, image_, kFixedDiskGeometry);
  }
  // The indicator is the first byte of a 16-byte entry; returning a reference lets tests overwrite
  // it in place.
  std::uint8_t& Indicator(int entry) {
    return mbr_[layout::kPartitionTable + 16 * static_cast<std::size_t>(entry)];
  }
  // Puts the sfdisk entry at `index` and empties the others.
  void MoveEntryTo(int index) {
    // Clears all four entries but stops at the boot signature, which stays valid. The entry comes
    // from the saved entry_, so moving it back to index 0 works too.
    std::fill(mbr_.begin() + layout::kPartitionTable, mbr_.begin() + layout::kBootSignature, 0);
    std::copy(entry_.begin(), entry_.end(),
              mbr_.begin() + layout::kPartitionTable + 16 * static_cast<std::size_t>(index));
  }
  // The hand-over address is also where the record itself starts. The program must therefore move
  // away before it loads the partition's boot sector there.
  RunResult Run() { return emu_.Run(mbr_, kFixedDisk, layout::kBootAddress); }

  TempDir dir_;
  std::string image_;
  std::vector<std::uint8_t> mbr_;
  std::vector<std::uint8_t> entry_;
  BiosEmulator emu_;
};

class MasterBootActiveEntry : public MasterBoot, public testing::WithParamInterface<int> {};

TEST_P(MasterBootActiveEntry, RelocatesLoadsAndHandsOver) {
  const int index = GetParam();
  MoveEntryTo(index);
  RunResult run = Run();
  ASSERT_EQ(run.outcome, Outcome::kHandOver) << OutcomeName(run.outcome) << " " << run.teletype;

  const Registers& r = run.registers;
  EXPECT_EQ(r.cs, 0);
  EXPECT_EQ(r.ip, layout::kBootAddress);
  EXPECT_EQ(r.ds, 0);
  // SI must point into the relocated copy of the table, since the original is overwritten by the
  // load. For index 2 that is 600h + 1BEh + 20h = 7DEh.
  EXPECT_EQ(r.si, kRelocated + layout::kPartitionTable + 16 * index);
  EXPECT_EQ(r.dx & 0xFF, kFixedDisk);
  EXPECT_EQ(r.ss, 0);
  EXPECT_EQ(r.sp, layout::kBootAddress);

  // The copy at 0000:0600 is the whole record, and it is what ran after the far jump.
  EXPECT_EQ(emu_.ReadMemory(kRelocated, 512), mbr_);
  // The copy spans 512 bytes, from 600h up to but not including 800h; the search finds the first
  // instruction run inside it.
  auto first_relocated = std::find_if(run.executed.begin(), run.executed.end(),
                                      [](std::uint32_t a) { return a >= kRelocated && a < 0x800; });
  // Needed because all_of() is true for an empty range, so the next check would pass even if the
  // copy had never run.
  ASSERT_NE(first_relocated, run.executed.end());
  EXPECT_TRUE(std::all_of(first_relocated, run.executed.end(),
                          [](std::uint32_t a) { return a >= kRelocated && a < 0x800; }));

  // One read of the partition's first sector, from the entry's own address.
  ASSERT_EQ(run.RequestPattern(), "R");
  const DiskRequest& read = run.disk_requests[0];
  EXPECT_EQ(read.drive, kFixedDisk);
  // Bytes 1 to 3 of an entry are already laid out as INT 13h wants them: head, then sector with
  // the high cylinder bits, then the low cylinder byte. They must arrive unchanged.
  EXPECT_EQ(read.head, entry_[1]);
  EXPECT_EQ(read.cl, entry_[2]);
  EXPECT_EQ(read.ch, entry_[3]);
  EXPECT_EQ(read.count, 1);
  EXPECT_EQ(read.es, 0);
  EXPECT_EQ(read.bx, layout::kBootAddress);
  EXPECT_EQ(emu_.ReadMemory(layout::kBootAddress, 512),
            testsupport::ReadSector(image_, kPartitionStart));
  EXPECT_EQ(run.teletype, "");
}

INSTANTIATE_TEST_SUITE_P(Entries, MasterBootActiveEntry, testing::Values(0, 1, 2, 3));

TEST_F(MasterBoot, ReadsTheActiveEntrysAddressAsItStands) {
  // Head 5, cylinder 300 (bits 8-9 in CL bits 6-7), sector 9.
  mbr_[layout::kPartitionTable + 1] = 5;
  // 49h is sector 9 with 1 in the top two bits, which adds 256 to the 44 in the next byte and
  // gives cylinder 300. Only the request is checked, because what lies at that address is
  // irrelevant here.
  mbr_[layout::kPartitionTable + 2] = 0x40 | 9;
  mbr_[layout::kPartitionTable + 3] = 300 - 256;
  RunResult run = Run();
  ASSERT_FALSE(run.disk_requests.empty());
  const DiskRequest& read = run.disk_requests[0];
  EXPECT_TRUE(read.is_read());
  EXPECT_EQ(read.head, 5);
  EXPECT_EQ(read.sector(), 9);
  EXPECT_EQ(read.cylinder(), 300);
}

struct TableCase {
  const char* name;
  // One byte for each of the four entries; the rest of each entry stays as it was.
  std::array<std::uint8_t, 4> indicators;
  Outcome outcome;
  const char* message;
};
void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

class MasterBootTable : public MasterBoot, public testing::WithParamInterface<TableCase> {};

// The table is judged before the disk is touched, so no case may issue a request. An entirely
// inactive table goes on to the bootstrap failure without a word, while a bad one shows its
// message and hangs.
TEST_P(MasterBootTable, RefusesWithoutReading) {
  const TableCase& c = GetParam();
  for (int i = 0; i < 4; ++i) Indicator(i) = c.indicators[static_cast<std::size_t>(i)];
  RunResult run = Run();
  EXPECT_EQ(run.outcome, c.outcome) << OutcomeName(run.outcome);
  EXPECT_EQ(run.teletype, c.message);
  EXPECT_TRUE(run.teletype_page0_colour7);
  EXPECT_TRUE(run.disk_requests.empty());
}

// Bad bytes stand both before and after the active entry, so a scan that stops at the first 80h
// would miss some. The 7Fh sits in the last entry, so all four must be checked before deciding
// that none is active. A second 80h is refused like any other bad value.
INSTANTIATE_TEST_SUITE_P(
    Tables, MasterBootTable,
    testing::Values(
        TableCase{"NoActiveEntry", {0x00, 0x00, 0x00, 0x00}, Outcome::kBootstrapFailure, ""},
        TableCase{"BadIndicatorBeforeActive",
                  {0x00, 0x01, 0x80, 0x00},
                  Outcome::kHang,
                  "Invalid partition table"},
        TableCase{"BadIndicatorWithoutActive",
                  {0x00, 0x00, 0x00, 0x7F},
                  Outcome::kHang,
                  "Invalid partition table"},
        TableCase{
            "SecondActive", {0x80, 0x00, 0x80, 0x00}, Outcome::kHang, "Invalid partition table"},
        TableCase{"BadIndicatorAfterActive",
                  {0x00, 0x80, 0x00, 0x01},
                  Outcome::kHang,
                  "Invalid partition table"}),
    [](const testing::TestParamInfo<TableCase>& info) { return info.param.name; });

TEST_F(MasterBoot, FiveFailedReadsWithResetsBetween) {
  // Only reads fail; the resets between them succeed. Five reads with four resets make nine
  // requests, and no reset follows the last read.
  emu_.disk_fault = [](const DiskRequest& r, int) -> std::uint8_t {
    return r.is_read() ? 0x80 : 0;
  };
  RunResult run = Run();
  EXPECT_EQ(run.outcome, Outcome::kHang) << OutcomeName(run.outcome);
  EXPECT_EQ(run.RequestPattern(), "RZRZRZRZR");
  for (const DiskRequest& r : run.disk_requests) EXPECT_EQ(r.drive, kFixedDisk);
  EXPECT_EQ(run.teletype, "Error loading operating system");
  EXPECT_TRUE(run.teletype_page0_colour7);
}

TEST_F(MasterBoot, FifthReadStillBoots) {
  // Requests alternate from index 0, so reads 0, 2, 4 and 6 fail and the fifth, at index 8, is
  // served. DL must still hold the drive after all the retries.
  emu_.disk_fault = [](const DiskRequest& r, int index) -> std::uint8_t {
    return r.is_read() && index < 8 ? 0x10 : 0;
  };
  RunResult run = Run();
  EXPECT_EQ(run.outcome, Outcome::kHandOver) << OutcomeName(run.outcome);
  EXPECT_EQ(run.RequestPattern(), "RZRZRZRZR");
  EXPECT_EQ(run.registers.dx & 0xFF, kFixedDisk);
}

TEST_F(MasterBoot, BootSectorWithoutSignature) {
  std::vector<std::uint8_t> sector = testsupport::ReadSector(image_, kPartitionStart);
  // Spoils only the second byte of the signature, so a program that checks just the first would
  // hand over.
  sector[511] = 0x00;
  // The program gets this sector through a disk read, so the change has to be in the image. The
  // read itself succeeds, which is why the pattern has no retry.
  testsupport::WriteSector(image_, kPartitionStart, sector);
  RunResult run = Run();
  EXPECT_EQ(run.outcome, Outcome::kHang) << OutcomeName(run.outcome);
  EXPECT_EQ(run.RequestPattern(), "R");
  EXPECT_EQ(run.teletype, "Missing operating system");
  EXPECT_TRUE(run.teletype_page0_colour7);
}

}  // namespace
}  // namespace boottest
