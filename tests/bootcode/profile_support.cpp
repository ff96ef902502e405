// The profile tests' fixtures and read-only image disks.
#include "tests/bootcode/profile_support.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/layout/diskette_formats.h"
#include "tests/support/images.h"

namespace profiletest {

std::vector<std::uint8_t> Fixture(const std::string& name) {
  std::vector<std::uint8_t> bytes =
      testsupport::ReadFile(std::string(PROFILE_FIXTURE_DIR) + "/profile_" + name + ".bin");
  EXPECT_EQ(bytes.size(), 512u) << name;
  return bytes;
}

ImageDisk::ImageDisk(const std::string& path, bootcode::DiskGeometry geometry)
    : file_(std::make_shared<std::ifstream>(path, std::ios::binary)),
      reads_(std::make_shared<int>(0)) {
  EXPECT_TRUE(file_->is_open()) << path;
  access_.sector_count = std::filesystem::file_size(path) / pc::kSectorSize;
  access_.geometry = geometry;
  access_.read = [file = file_, reads = reads_](std::uint64_t lba, pc::SectorBuffer& out) {
    ++*reads;
    file->clear();
    file->seekg(static_cast<std::streamoff>(lba * pc::kSectorSize));
    file->read(reinterpret_cast<char*>(out.data()), pc::kSectorSize);
    return file->gcount() == static_cast<std::streamsize>(pc::kSectorSize);
  };
}

bootcode::DiskGeometry DisketteGeometry(const std::string& path) {
  const std::uint64_t size = std::filesystem::file_size(path);
  for (const pc::layout::DisketteFormat& f : pc::layout::kDisketteFormats) {
    if (f.bytes() == size) return {f.cylinders, f.heads, f.sectors_per_track};
  }
  ADD_FAILURE() << path << " is no diskette of platform/layout/diskette_formats.h";
  return {};
}

bootcode::DiskGeometry FixedDiskGeometry(const std::string& path) {
  const std::uint64_t cylinder =
      testsupport::kFixedDiskHeads * testsupport::kFixedDiskSectorsPerTrack;
  return {static_cast<std::uint32_t>(std::filesystem::file_size(path) / pc::kSectorSize / cylinder),
          testsupport::kFixedDiskHeads, testsupport::kFixedDiskSectorsPerTrack};
}

}  // namespace profiletest
