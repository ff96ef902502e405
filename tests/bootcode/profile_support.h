// What the profile tests share: the assembled fixtures, and disk images served read-only the way
// a caller of bootcode::Profile serves the disk a record came from.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bootcode/profile.h"

namespace profiletest {

// The fixture NAME.asm of tests/bootcode/profile_fixtures, as NASM assembled it.
std::vector<std::uint8_t> Fixture(const std::string& name);

// A disk image opened for reading only: its sectors through DiskAccess::read.
class ImageDisk {
 public:
  ImageDisk(const std::string& path, bootcode::DiskGeometry geometry);
  const bootcode::DiskAccess& access() const { return access_; }
  // How many sectors the record read through the accessor.
  int reads() const { return *reads_; }

 private:
  std::shared_ptr<std::ifstream> file_;
  std::shared_ptr<int> reads_;
  bootcode::DiskAccess access_;
};

// A diskette's geometry, from the row of pc::layout::kDisketteFormats its size names.
bootcode::DiskGeometry DisketteGeometry(const std::string& path);
// The geometry testsupport::MakeFixedDisk formats for, over the whole image.
bootcode::DiskGeometry FixedDiskGeometry(const std::string& path);

}  // namespace profiletest
