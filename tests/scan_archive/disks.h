// Disks that the scan-archive tests build with the field's tools: partition tables by sfdisk,
// volumes by mkfs.fat and mkfs.ext4, diskettes as mkfs.fat makes them by size alone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "defuser/defuser.h"
#include "platform/api/bios.h"
#include "tests/support/images.h"

namespace scan_test {

// The disks end their partitions on cylinder boundaries of 16 heads and 63 sectors, so that the
// table tells that geometry, as the platform would guess it.
inline constexpr std::uint64_t kCylinder = 16 * 63;
inline constexpr std::uint64_t kDiskSectors = 130 * kCylinder;

inline void Sfdisk(const std::string& path, const std::string& script) {
  testsupport::MustRun("printf '" + script + "' | sfdisk --no-reread --no-tell-kernel -q " +
                       testsupport::Quote(path) + " >/dev/null");
}

inline void MkfsFat(const std::string& path, const std::string& options, std::uint64_t start,
                    std::uint64_t sectors) {
  testsupport::MustRun("mkfs.fat --invariant -i 12345678 " + options + " --offset " +
                       std::to_string(start) + " -h " + std::to_string(start) + " -g 16/63 " +
                       testsupport::Quote(path) + " " + std::to_string(sectors / 2) +
                       " >/dev/null 2>&1");
}

inline void MkfsExt4(const std::string& path, std::uint64_t start) {
  testsupport::MustRun("mkfs.ext4 -q -F -E offset=" + std::to_string(start * 512) + " " +
                       testsupport::Quote(path) + " 8M >/dev/null 2>&1");
}

inline std::string NewDisk(const testsupport::TempDir& dir, const std::string& name) {
  const std::string path = dir.File(name);
  testsupport::MakeSparseFile(path, kDiskSectors * 512);
  return path;
}

// A diskette as mkfs.fat makes it by size alone: 160K, 180K and 320K get media byte F8h, a fixed
// disk's.
inline std::string F8Diskette(const testsupport::TempDir& dir, unsigned kb,
                              const std::string& name = "") {
  const std::string path = dir.File(name.empty() ? std::to_string(kb) + "k.img" : name);
  testsupport::MustRun("mkfs.fat -C " + testsupport::Quote(path) + " " + std::to_string(kb) +
                       " >/dev/null");
  EXPECT_EQ(testsupport::ReadSector(path, 0)[21], 0xF8) << kb;
  return path;
}

// A disk of FAT16, ext4 and FAT32 partitions (1 to 3), each formatted.
inline constexpr std::uint64_t kMixedFat16 = 2048;
inline constexpr std::uint64_t kMixedExt4 = 18432;
inline constexpr std::uint64_t kMixedFat32 = 36864;
inline std::string MixedDisk(const testsupport::TempDir& dir, const std::string& name) {
  const std::string path = NewDisk(dir, name);
  Sfdisk(path,
         "label: dos\\nstart=2048, size=16096, type=6\\nstart=18432, size=16848, "
         "type=83\\nstart=36864, size=94176, type=c\\n");
  testsupport::SetPartitionChs(path, 16, 63);
  MkfsFat(path, "-F 16 -s 2", kMixedFat16, 16096);
  MkfsExt4(path, kMixedExt4);
  MkfsFat(path, "-F 32 -s 1", kMixedFat32, 94176);
  return path;
}

// Writes `bytes` at `offset` of sector `lba` of an image in memory.
inline void Put(std::vector<std::uint8_t>& image, std::uint64_t lba, std::size_t offset,
                const std::vector<std::uint8_t>& bytes) {
  std::copy(bytes.begin(), bytes.end(),
            image.begin() + static_cast<std::ptrdiff_t>(lba * pc::kSectorSize + offset));
}

// R9's mark in sector `lba`, its hidden sector at `hidden` of a disk of `heads` x `sectors`.
inline void PlantR9(std::vector<std::uint8_t>& image, std::uint64_t lba, std::uint64_t hidden,
                    unsigned heads, unsigned sectors) {
  const std::uint64_t cylinder = hidden / (heads * sectors);
  Put(image, lba, 0, {0xEB, 0x1C});
  Put(image, lba, defuser::kDiskSignatureOffset,
      std::vector<std::uint8_t>(defuser::DiskSignature.begin(), defuser::DiskSignature.end()));
  Put(image, lba, defuser::kHiddenSectorOffset,
      {static_cast<std::uint8_t>((hidden % sectors + 1) | ((cylinder >> 2) & 0xC0)),
       static_cast<std::uint8_t>(cylinder & 0xFF)});
  Put(image, lba, defuser::kHiddenHeadOffset,
      {static_cast<std::uint8_t>(hidden / sectors % heads)});
}

}  // namespace scan_test
