// A kept container handed to another process of the program (scan-archive's kept child of the
// programs' runs) as a sealed memory file: the drive it serves there reads every sector with the
// data and status of the one decoded here, recorded damage included, and what is not such a file
// is refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/host/media/disk_image.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/images.h"

namespace formatstest {
namespace {

using pc::DiskStatus;
using pc::host::DiskImage;
using pc::host::MediaKind;
using testsupport::TempDir;

// Keeping on for the test's life, off after it, as for the programs.
struct Keeping {
  Keeping() { pc::host::KeepDecodedMedia(true); }
  ~Keeping() { pc::host::KeepDecodedMedia(false); }
};

// What a drive gives of each sector alone, and of reads of several across the whole diskette.
struct Served {
  std::uint32_t cylinders = 0, heads = 0, sectors = 0;
  std::string stored_md5;  // an EWF set's
  std::vector<DiskStatus> status;
  std::vector<std::uint8_t> data;
  std::vector<DiskStatus> runs;  // reads of 4 sectors from each sector on
  bool operator==(const Served&) const = default;
};

Served Serve(const std::string& path) {
  Served s;
  pc::HostError error;
  auto image = DiskImage::Open(path, MediaKind::Diskette, std::nullopt, error);
  EXPECT_TRUE(image != nullptr) << error.text;
  if (image == nullptr) return s;
  s.cylinders = image->geometry().cylinders;
  s.heads = image->geometry().heads;
  s.sectors = image->geometry().sectors;
  s.stored_md5 = image->stored_md5();
  std::vector<std::uint8_t> one(pc::kSectorSize), four(4 * pc::kSectorSize);
  for (std::uint64_t lba = 0; lba < image->sector_count(); ++lba) {
    std::fill(one.begin(), one.end(), 0xEE);
    s.status.push_back(image->Read(lba, 1, one));
    s.data.insert(s.data.end(), one.begin(), one.end());
    if (lba + 4 <= image->sector_count()) s.runs.push_back(image->Read(lba, 4, four));
  }
  return s;
}

// An ImageDisk diskette with recorded damage, the same diskette gzip-compressed, and as an EWF
// set that ewfacquire made.
struct HandCase {
  const char* name;
  std::string (*make)(const TempDir& dir, const std::string& raw);
};

std::string DamagedImageDisk(const TempDir& dir, const std::string& raw) {
  const std::string imd = dir.File("damaged.imd");
  WriteImageDisk(imd, raw, {40, 2, 9},
                 {{1, 0, 3, ImdType::kDataError},
                  {1, 0, 4, ImdType::kUnavailable},
                  {2, 1, 9, ImdType::kCompressed},
                  {3, 1, 7, ImdType::kAbsent}});
  return imd;
}

std::string Gzipped(const TempDir& dir, const std::string& raw) {
  return Convert(dir, raw, Container{"Gzip", "img.gz", nullptr}, "disk.img.gz");
}

std::string EwfSet(const TempDir& dir, const std::string& raw) {
  testsupport::MustRun("ewfacquire -u -q -t '" + dir.File("set") + "' '" + raw + "' >/dev/null");
  return dir.File("set.E01");
}

const HandCase kHandCases[] = {
    {"DamagedImageDisk", DamagedImageDisk}, {"Gzip", Gzipped}, {"Ewf", EwfSet}};

class HandedMedia : public testing::TestWithParam<HandCase> {};

TEST_P(HandedMedia, ServeEverySectorAsDecodedHere) {
  TempDir dir;
  const std::string path = GetParam().make(dir, MarkedDiskette(dir, "disk.img", 360));
  Keeping keeping;
  const Served decoded = Serve(path);
  ASSERT_EQ(decoded.status.size(), 720u);
  EXPECT_EQ(decoded.stored_md5.empty(), std::string(GetParam().name) != "Ewf");
  pc::host::HandedMedium handed = pc::host::HandOverKeptMedium();
  ASSERT_GE(handed.fd, 0);
  // What the taker has: nothing kept of its own.
  pc::host::KeepDecodedMedia(true);
  ASSERT_TRUE(pc::host::TakeHandedMedium(handed.fd, handed.what));
  ::close(handed.fd);
  EXPECT_EQ(Serve(path), decoded);
}

INSTANTIATE_TEST_SUITE_P(Containers, HandedMedia, testing::ValuesIn(kHandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HandedMedia, AreServedFromTheFileHandedNotFromTheImage) {
  TempDir dir;
  const std::string path = Gzipped(dir, MarkedDiskette(dir, "disk.img", 360));
  Keeping keeping;
  Serve(path);
  pc::host::HandedMedium handed = pc::host::HandOverKeptMedium();
  ASSERT_GE(handed.fd, 0);
  // The same description with other sectors, sealed as the handed file is.
  const off_t bytes = ::lseek(handed.fd, 0, SEEK_END);
  const int other = ::memfd_create("other", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(other, 0);
  const std::vector<std::uint8_t> sevens(static_cast<std::size_t>(bytes), 0x07);
  ASSERT_EQ(::write(other, sevens.data(), sevens.size()), bytes);
  ASSERT_EQ(::fcntl(other, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            0);
  pc::host::KeepDecodedMedia(true);
  ASSERT_TRUE(pc::host::TakeHandedMedium(other, handed.what));
  ::close(other);
  ::close(handed.fd);
  const Served served = Serve(path);
  ASSERT_EQ(served.data.size(), 720u * pc::kSectorSize);
  EXPECT_EQ(served.data, std::vector<std::uint8_t>(served.data.size(), 0x07));
}

TEST(HandedMedia, WhatIsNoSealedFileOfTheMediumIsRefused) {
  TempDir dir;
  const std::string path = Gzipped(dir, MarkedDiskette(dir, "disk.img", 360));
  Keeping keeping;
  Serve(path);
  pc::host::HandedMedium handed = pc::host::HandOverKeptMedium();
  ASSERT_GE(handed.fd, 0);
  // A file anyone may still write, of the same size.
  const int open = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::ftruncate(open, ::lseek(handed.fd, 0, SEEK_END)), 0);
  struct Case {
    const char* what;
    int fd;
    std::string description;
  };
  const Case cases[] = {
      {"cut short", handed.fd, handed.what.substr(0, 20)},
      {"not sealed", open, handed.what},
      {"of another size", handed.fd,
       [&] {
         std::string other = handed.what;
         other[8 * 7 + 4 + 8] ^= 0x01;  // the file's bytes, after the key, format and sectors
         return other;
       }()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(pc::host::TakeHandedMedium(c.fd, c.description)) << c.what;
  }
  ::close(open);
  ::close(handed.fd);
  // Nothing kept: keeping off hands nothing over either.
  pc::host::KeepDecodedMedia(false);
  EXPECT_LT(pc::host::HandOverKeptMedium().fd, 0);
}

}  // namespace
}  // namespace formatstest
