// Shared pieces of the disk and memory tests: a hand-built machine and marked sectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/host/media/disk_image.h"
#include "platform/pc/machine.h"
#include "tests/support/images.h"
#include "tests/support/machine.h"

namespace disktest {

// A sector whose bytes tell its logical block number, so that a read shows where it came from.
inline std::vector<std::uint8_t> MarkedSector(std::uint64_t lba) {
  std::vector<std::uint8_t> s(pc::kSectorSize);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint8_t>((lba * 131 + i * 7 + (lba >> 8)) & 0xFF);
  }
  return s;
}

inline std::unique_ptr<pc::host::DiskImage> OpenOrFail(
    const std::string& path, pc::host::MediaKind kind,
    const std::optional<pc::host::Geometry>& chs = std::nullopt) {
  pc::HostError error;
  auto image = pc::host::DiskImage::Open(path, kind, chs, error);
  EXPECT_TRUE(image != nullptr) << error.text;
  return image;
}

// A machine made current for the test's life, with drives put in by the test and its trace kept.
class MachineTest : public ::testing::Test {
 protected:
  // From here on: the DOS's lines of its start are not the test's.
  MachineTest() { pc_.run().trace.KeepInMemory(); }

  void Insert(std::size_t slot, const std::string& path, pc::host::MediaKind kind,
              const std::optional<pc::host::Geometry>& chs = std::nullopt) {
    machine_.drives[slot] = OpenOrFail(path, kind, chs);
    ASSERT_TRUE(machine_.drives[slot] != nullptr);
  }

  testsupport::TempDir dir_;
  testsupport::TestPc pc_;
  pc::Machine& machine_ = pc_.machine();
  const std::vector<std::string>& trace() { return pc_.run().trace.lines(); }
};

}  // namespace disktest
