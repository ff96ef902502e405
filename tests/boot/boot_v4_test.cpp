// BootTemplateV4's program on a CPU emulator over real images.
#include <gtest/gtest.h>

#include "tests/boot/bios_emulator.h"
#include "tests/boot/boot_images.h"
#include "trawler/boot/templates.h"

namespace boottest {
namespace {

namespace layout = trawler::boot;
using testsupport::TempDir;

constexpr std::uint32_t kSystemAddress = layout::kSystemLoadSegment << 4;

class BootV4 : public testing::Test {
 protected:
  // Runs the record at sector `lba` of `image` on `drive`, with DL = `dl`.
  RunResult Boot(const std::string& image, std::uint64_t lba, std::uint8_t drive, std::uint8_t dl) {
    record_ = testsupport::ReadSector(image, lba);
    emu_.AttachDisk(drive, image, BpbGeometry(record_));
    return emu_.Run(record_, dl, kSystemAddress);
  }
  TempDir dir_;
  BiosEmulator emu_;
  std::vector<std::uint8_t> record_;
};

TEST_F(BootV4, FixedDiskHandsOver) {
  std::string image = MakeBootFixedDisk(dir_, Template::kV4);
  RunResult run = Boot(image, kPartitionStart, 0x80, 0x80);
  ASSERT_EQ(run.outcome, Outcome::kHandOver) << OutcomeName(run.outcome) << " " << run.teletype
                                             << " " << run.RequestPattern();
}

}  // namespace
}  // namespace boottest
