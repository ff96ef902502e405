// The absolute transfers: the request form by DOS version, the packet, and what is refused.
#include "trawler/sector_access.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::TempDir;

// The transfers run inside a program on the simulated PC, the only place DOS answers.
std::function<void()> probe_body;
void ProbeEntry() {
  probe_body();
}
const pc::ProgramInfo kProbe{"PROBE", "calls the sector services", true, &ProbeEntry};

std::vector<std::string> TransferLines(const pc::RunResult& r) {
  std::vector<std::string> lines;
  for (const auto& line : r.trace) {
    if (line.rfind("INT 25h", 0) == 0 || line.rfind("INT 26h", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The DOS requests of a run: the absolute transfers and the free-space calls before them.
std::vector<std::string> DosLines(const pc::RunResult& r) {
  std::vector<std::string> lines;
  for (const auto& line : r.trace) {
    if (line.rfind("INT ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

class SectorAccess : public ::testing::Test {
 protected:
  void SetUp() override { disk_ = testsupport::MakeFixedDisk(dir_, "c.img", 64); }
  TempDir dir_;
  std::string disk_;
};

// The packet carries all 32 bits of the sector number.
TEST_F(SectorAccess, PacketHoldsTheWholeSectorNumber) {
  constexpr std::uint32_t kSector = 0x12345;
  const auto expected = testsupport::ReadSector(disk_, kPartitionLba + kSector);
  bool ok = false;
  pc::SectorBuffer buffer{};
  probe_body = [&] { ok = AbsoluteRead(2, kSector, 1, buffer); };
  const pc::RunResult r = pc::RunScripted(kProbe, {"--hda", disk_, "--dos", "5.00"});
  ASSERT_TRUE(ok) << ::testing::PrintToString(r.trace);
  EXPECT_EQ(ToSector(expected), buffer);
  EXPECT_EQ(LastDosError, 0);
  const std::array<std::uint8_t, 6> head = {0x45, 0x23, 0x01, 0x00, 0x01, 0x00};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), DiskIoPacket.begin()));
  EXPECT_EQ(TransferLines(r),
            std::vector<std::string>{"INT 25h read C: sector 74565 count 1 (packet): ok"});
}

// The large-volume form asks for the free space of the drive (numbered from 1) before each
// transfer; the register form does not.
TEST_F(SectorAccess, PacketFormAsksForTheFreeSpaceFirst) {
  pc::SectorBuffer buffer{};
  probe_body = [&] {
    AbsoluteRead(2, 0, 1, buffer);
    AbsoluteWrite(2, 0, 1, buffer);
  };
  pc::RunResult r = pc::RunScripted(kProbe, {"--hda", disk_, "--dos", "3.31"});
  ASSERT_EQ(DosLines(r).size(), 4u) << ::testing::PrintToString(r.trace);
  EXPECT_EQ(DosLines(r)[0].rfind("INT 21h AH=36h DL=03 -> AX=", 0), 0u) << DosLines(r)[0];
  EXPECT_EQ(DosLines(r)[1], "INT 25h read C: sector 0 count 1 (packet): ok");
  EXPECT_EQ(DosLines(r)[2].rfind("INT 21h AH=36h DL=03 -> AX=", 0), 0u) << DosLines(r)[2];
  EXPECT_EQ(DosLines(r)[3], "INT 26h write C: sector 0 count 1 (packet): ok");
  r = pc::RunScripted(kProbe, {"--hda", disk_, "--dos", "3.30"});
  EXPECT_EQ(DosLines(r),
            (std::vector<std::string>{"INT 25h read C: sector 0 count 1 (registers): ok",
                                      "INT 26h write C: sector 0 count 1 (registers): ok"}));
}

// DX holds 16 bits: a sector beyond them would silently become another one, so the register form
// refuses it without asking DOS.
TEST_F(SectorAccess, RegisterFormRefusesSectorsBeyondSixteenBits) {
  bool ok = true;
  pc::SectorBuffer buffer{};
  probe_body = [&] { ok = AbsoluteRead(2, 0x10005, 1, buffer); };
  const pc::RunResult r = pc::RunScripted(kProbe, {"--hda", disk_, "--dos", "3.30"});
  EXPECT_FALSE(ok);
  EXPECT_NE(LastDosError, 0);
  EXPECT_TRUE(TransferLines(r).empty()) << ::testing::PrintToString(TransferLines(r));
}

TEST_F(SectorAccess, BufferSmallerThanTheCountIsRefused) {
  bool ok = true;
  pc::SectorBuffer buffer{};
  probe_body = [&] { ok = AbsoluteRead(2, 0, 2, buffer); };
  const pc::RunResult r = pc::RunScripted(kProbe, {"--hda", disk_});
  EXPECT_FALSE(ok);
  EXPECT_TRUE(TransferLines(r).empty());
}

TEST_F(SectorAccess, FailureKeepsTheDosStatus) {
  bool ok = true;
  pc::SectorBuffer buffer{};
  probe_body = [&] { ok = AbsoluteRead(3, 0, 1, buffer); };  // D: is served by no disk
  pc::RunScripted(kProbe, {"--hda", disk_});
  EXPECT_FALSE(ok);
  EXPECT_NE(LastDosError, 0);
}

}  // namespace
}  // namespace trawler::testing
