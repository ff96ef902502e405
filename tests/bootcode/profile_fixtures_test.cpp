// The inert fixtures of profile_fixtures/, each written to show one behaviour, profiled over a
// diskette that mkfs.fat formatted: that behaviour is told, and nothing that it did not do.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "bootcode/profile_plain.h"
#include "tests/bootcode/profile_support.h"
#include "tests/support/images.h"

namespace profiletest {
namespace {

using bootcode::Behaviour;
using bootcode::End;
using bootcode::FarPointer;

constexpr std::uint8_t kDrive = 0x00;
// Where the BIOS's INT 13h stub stands: its vector before the record ran.
constexpr FarPointer kBiosInt13{0xF000, 0x1013};

class Fixtures : public testing::Test {
 protected:
  void SetUp() override {
    image_ = testsupport::MakeDiskette(dir_, "diskette.img", 1440);
    disk_ = std::make_unique<ImageDisk>(image_, DisketteGeometry(image_));
  }
  Behaviour Run(const std::string& fixture, const bootcode::Options& options = {}) {
    return bootcode::Profile(Fixture(fixture), disk_->access(), kDrive, options);
  }
  testsupport::TempDir dir_;
  std::string image_;
  std::unique_ptr<ImageDisk> disk_;
};

// What each fixture leaves behind, the ends and the flags side by side.
struct FixtureCase {
  const char* name;
  End end;
  std::uint16_t base_memory_end_kb;
  std::size_t vectors_changed;
  std::size_t copies;
  std::uint64_t disk_writes;
  bool resident;
};
void PrintTo(const FixtureCase& c, std::ostream* os) {
  *os << c.name;
}

class EachFixture : public Fixtures, public testing::WithParamInterface<FixtureCase> {};

TEST_P(EachFixture, ShowsItsOneBehaviour) {
  const FixtureCase& c = GetParam();
  const Behaviour b = Run(c.name);
  EXPECT_EQ(b.end, c.end) << bootcode::EndName(b.end) << ": " << b.end_text;
  EXPECT_EQ(b.base_memory_start_kb, 640);
  EXPECT_EQ(b.base_memory_end_kb, c.base_memory_end_kb);
  EXPECT_EQ(b.vectors.size(), c.vectors_changed);
  EXPECT_EQ(b.copies.size(), c.copies);
  EXPECT_EQ(b.disk_write_count, c.disk_writes);
  EXPECT_EQ(b.resident, c.resident);
  EXPECT_GT(b.instructions, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    All, EachFixture,
    testing::Values(FixtureCase{"lowers_memory", End::kInt18, 639, 0, 0, 0, false},
                    FixtureCase{"hooks_int13", End::kInt19, 640, 1, 0, 0, false},
                    FixtureCase{"copies_to_0600", End::kRepeatedState, 640, 0, 1, 0, false},
                    FixtureCase{"prints_and_waits", End::kKeyWait, 640, 0, 0, 0, false},
                    FixtureCase{"loads_sector2", End::kHandOver, 640, 0, 0, 0, false},
                    FixtureCase{"writes_sector", End::kInt19, 640, 0, 0, 1, false},
                    FixtureCase{"stays_resident", End::kInt19, 639, 1, 1, 0, true},
                    FixtureCase{"polls_for_key", End::kKeyWait, 640, 0, 0, 0, false},
                    FixtureCase{"counts_forever", End::kBudget, 640, 0, 0, 0, false}),
    [](const testing::TestParamInfo<FixtureCase>& info) { return info.param.name; });

TEST_F(Fixtures, AHookedInt13RunsTheProgramsHandlerWhichChainsToTheBios) {
  const Behaviour b = Run("hooks_int13");
  ASSERT_EQ(b.vectors.size(), 1u);
  EXPECT_EQ(b.vectors[0].number, 0x13);
  EXPECT_EQ(b.vectors[0].kind, bootcode::VectorKind::kCode);
  EXPECT_EQ(b.vectors[0].before, kBiosInt13);
  EXPECT_EQ(b.vectors[0].after, (FarPointer{0, 0x7D00}));
  EXPECT_EQ(b.vectors[0].target, bootcode::Target::kRecord);
  // The reset reached the BIOS once, from the handler's far call (PUSHF at 7D00, then the
  // five-byte CALL FAR), not from the INT 13h of the main code.
  const auto resets =
      std::count_if(b.bios_calls.begin(), b.bios_calls.end(),
                    [](const bootcode::BiosCall& c) { return c.interrupt == 0x13; });
  EXPECT_EQ(resets, 1);
  ASSERT_FALSE(b.bios_calls.empty());
  EXPECT_EQ(b.bios_calls[0].interrupt, 0x13);
  EXPECT_EQ(b.bios_calls[0].function(), 0x00);
  EXPECT_EQ(b.bios_calls[0].caller, (FarPointer{0, 0x7D06}));
  EXPECT_EQ(b.bios_calls[0].status, 0);
}

TEST_F(Fixtures, ACopyOfItselfIsFoundWhereItMovedAndRunsThere) {
  const Behaviour b = Run("copies_to_0600");
  ASSERT_EQ(b.copies.size(), 1u);
  EXPECT_EQ(b.copies[0].linear, 0x0600u);
  EXPECT_EQ(b.copies[0].differing_bytes, 0u);
  EXPECT_FALSE(b.copies[0].from_disk);
  EXPECT_EQ(b.end_at.segment, 0);
  EXPECT_GE(b.end_at.offset, 0x0600);
  EXPECT_LT(b.end_at.offset, 0x0800);
}

TEST_F(Fixtures, TheTextPrintedBeforeTheKeyWait) {
  const Behaviour b = Run("prints_and_waits");
  EXPECT_EQ(b.text, "Press a key\r\n");
  ASSERT_FALSE(b.bios_calls.empty());
  EXPECT_EQ(b.bios_calls.back().interrupt, 0x16);
  EXPECT_EQ(b.end_at, b.bios_calls.back().caller);
}

TEST_F(Fixtures, TheSectorItLoadedToItsOwnPlaceEndsTheRun) {
  const Behaviour b = Run("loads_sector2");
  ASSERT_EQ(b.bios_calls.size(), 1u);
  const bootcode::BiosCall& read = b.bios_calls[0];
  EXPECT_EQ(read.interrupt, 0x13);
  EXPECT_EQ(read.function(), 0x02);
  ASSERT_TRUE(read.disk);
  EXPECT_EQ(read.address.drive, kDrive);
  EXPECT_FALSE(read.address.extended);
  EXPECT_EQ(read.address.cylinder, 0u);
  EXPECT_EQ(read.address.head, 0u);
  EXPECT_EQ(read.address.sector, 2u);
  EXPECT_TRUE(read.address.on_disk);
  EXPECT_EQ(read.address.lba, 1u);
  EXPECT_EQ(read.address.count, 1u);
  EXPECT_EQ(read.address.buffer, (FarPointer{0, 0x7C00}));
  EXPECT_EQ(read.status, 0);
  EXPECT_EQ(b.end_at, (FarPointer{0, 0x7C00}));
  EXPECT_NE(b.end_text.find("LBA 1"), std::string::npos) << b.end_text;
  EXPECT_EQ(disk_->reads(), 1);
}

TEST_F(Fixtures, AWriteIsRecordedAndTheDiskKeepsItsBytes) {
  const std::vector<std::uint8_t> before = testsupport::ReadFile(image_);
  const Behaviour b = Run("writes_sector");
  EXPECT_EQ(testsupport::ReadFile(image_), before);
  ASSERT_EQ(b.disk_writes.size(), 1u);
  const bootcode::DiskWrite& write = b.disk_writes[0];
  EXPECT_EQ(write.kind, bootcode::WriteKind::kWrite);
  EXPECT_EQ(write.address.cylinder, 0u);
  EXPECT_EQ(write.address.head, 0u);
  EXPECT_EQ(write.address.sector, 3u);
  EXPECT_EQ(write.address.lba, 2u);
  EXPECT_EQ(write.address.count, 1u);
  EXPECT_EQ(write.address.buffer, (FarPointer{0, 0x0500}));
  EXPECT_FALSE(write.copies_record);
  EXPECT_FALSE(write.same_as_disk);
  // Answered as done, so that the record goes on as it would have.
  ASSERT_FALSE(b.bios_calls.empty());
  EXPECT_EQ(b.bios_calls[0].function(), 0x03);
  EXPECT_EQ(b.bios_calls[0].status, 0);
}

TEST_F(Fixtures, ResidentWhenACodeVectorPointsIntoTheTakenMemory) {
  const Behaviour b = Run("stays_resident");
  constexpr std::uint32_t kTop = 639 * 1024;
  ASSERT_EQ(b.copies.size(), 1u);
  EXPECT_EQ(b.copies[0].linear, kTop);
  // The copy keeps the BIOS's INT 13h vector (F000:1013) where the record holds four zeros.
  EXPECT_EQ(b.copies[0].differing_bytes, 3u);
  ASSERT_EQ(b.vectors.size(), 1u);
  EXPECT_EQ(b.vectors[0].number, 0x13);
  EXPECT_EQ(b.vectors[0].after.segment, kTop >> 4);
  EXPECT_EQ(b.vectors[0].target, bootcode::Target::kTakenMemory);
  EXPECT_TRUE(b.resident);
}

TEST_F(Fixtures, TheBudgetEndsALongRun) {
  EXPECT_EQ(Run("counts_forever").instructions, 1'000'000u);
  bootcode::Options options;
  options.instruction_budget = 10;
  const Behaviour b = Run("prints_and_waits", options);
  EXPECT_EQ(b.end, End::kBudget) << b.end_text;
  EXPECT_EQ(b.instructions, 10u);
}

// One emulator for many records, in a child process or in this one: each run starts from a fresh
// machine, whatever ran before, and tells what a run of its own tells.
class KeptProfiler : public Fixtures, public testing::WithParamInterface<bool> {};

TEST_P(KeptProfiler, TellsWhatFreshOnesTell) {
  const std::vector<std::string> order = {"stays_resident", "copies_to_0600", "hooks_int13",
                                          "writes_sector",  "loads_sector2",  "stays_resident",
                                          "lowers_memory",  "polls_for_key",  "prints_and_waits"};
  bootcode::Options options;
  options.isolated = GetParam();
  bootcode::Profiler profiler(options);
  for (const std::string& name : order) {
    const bootcode::PlainBehaviour kept =
        bootcode::ToPlain(profiler.Run(Fixture(name), disk_->access(), kDrive));
    EXPECT_EQ(kept, bootcode::ToPlain(Run(name))) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, KeptProfiler, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "InAChild" : "InProcess";
                         });

TEST_F(Fixtures, CodeThatBreaksTheEmulatorEndsItsRunAndNotTheCaller) {
  bootcode::Profiler profiler;
  const Behaviour broken = profiler.Run(Fixture("breaks_the_emulator"), disk_->access(), kDrive);
  // Unicorn 2.0.1 aborts on it; one that knows it for an invalid instruction stops there.
  EXPECT_TRUE(broken.end == End::kEmulatorError || broken.end == End::kInvalidInstruction)
      << bootcode::EndName(broken.end) << ": " << broken.end_text;
  // The next record gets a new child.
  EXPECT_EQ(profiler.Run(Fixture("prints_and_waits"), disk_->access(), kDrive).end, End::kKeyWait);
}

TEST_F(Fixtures, AProfilerEndsItsChildWhateverWasForkedSince) {
  auto first = std::make_unique<bootcode::Profiler>();
  EXPECT_EQ(first->Run(Fixture("lowers_memory"), disk_->access(), kDrive).end, End::kInt18);
  // The second child is forked while the first one's channel is open, and keeps a copy of it.
  bootcode::Profiler second;
  EXPECT_EQ(second.Run(Fixture("lowers_memory"), disk_->access(), kDrive).end, End::kInt18);
  first.reset();
  EXPECT_EQ(second.Run(Fixture("prints_and_waits"), disk_->access(), kDrive).end, End::kKeyWait);
}

TEST_F(Fixtures, ACopyOfAProfilerInAForkedProcessLeavesTheParentsChildBe) {
  auto profiler = std::make_unique<bootcode::Profiler>();
  const std::vector<std::uint8_t> lowers = Fixture("lowers_memory");
  const std::vector<std::uint8_t> prints = Fixture("prints_and_waits");
  EXPECT_EQ(profiler->Run(lowers, disk_->access(), kDrive).end, End::kInt18);
  const pid_t forked = fork();
  ASSERT_GE(forked, 0);
  if (forked == 0) {
    // A run of its own, then the copy goes, as it would at the forked process's end.
    const bool ran = profiler->Run(prints, disk_->access(), kDrive).end == End::kKeyWait;
    profiler.reset();
    _exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(forked, &status, 0), forked);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(profiler->Run(prints, disk_->access(), kDrive).end, End::kKeyWait);
}

TEST_F(Fixtures, ARunPastTheTimeLimitIsStopped) {
  bootcode::Options options;
  options.instruction_budget = 1'000'000'000'000;
  options.time_limit_ms = 50;
  bootcode::Profiler profiler(options);
  const Behaviour stopped = profiler.Run(Fixture("counts_forever"), disk_->access(), kDrive);
  EXPECT_EQ(stopped.end, End::kEmulatorError);
  EXPECT_EQ(stopped.end_text,
            "the CPU emulator was stopped after 50 ms: nothing of the run is known");
  EXPECT_EQ(profiler.Run(Fixture("lowers_memory"), disk_->access(), kDrive).end, End::kInt18);
}

TEST_F(Fixtures, ARecordOfAnotherSizeIsNotRun) {
  const std::vector<std::uint8_t> short_record(511, 0x90);
  const Behaviour b = bootcode::Profile(short_record, disk_->access(), kDrive);
  EXPECT_EQ(b.end, End::kNotRun);
  EXPECT_EQ(b.instructions, 0u);
}

}  // namespace
}  // namespace profiletest
