// What the undo tests of trawler start from: an infected fixed disk, its first state kept, and
// the journal that the repair of both its records keeps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {

class InfectedDiskUndo : public ::testing::Test {
 protected:
  void SetUp() override {
    disk = testsupport::MakeFixedDisk(dir, "disk.img", 16);
    Plant(disk, 0, kPlantOffset, SignatureBytes(12));
    Plant(disk, kPartitionLba, kPlantOffset, SignatureBytes(10));
    disk_first = testsupport::ReadFile(disk);
    journal = dir.File("run.undo");
  }
  // The partition and boot records repaired, the disk named `image` (another name of it, a link)
  // or by its own path.
  pc::RunResult RepairBoth(const std::string& image = "") {
    return Trawler(
        {"--undo", journal, "--hda", image.empty() ? disk : image, "--keys", "YCYC", "C:"});
  }
  pc::RunResult Apply(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--undo-apply", journal};
    args.insert(args.end(), extra.begin(), extra.end());
    return Trawler(args);
  }

  testsupport::TempDir dir;
  std::string disk, journal;
  std::vector<std::uint8_t> disk_first;
};

}  // namespace trawler::testing
