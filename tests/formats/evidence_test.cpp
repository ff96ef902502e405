// EWF sets made by ewfacquire (libewf's own tool) from raw diskettes and fixed disks, in one
// segment and split over several: the drive serves the disk they were made from, never writes
// them, the programs find what was planted there and repair it into a copy, and scan-archive
// calls them "ewf". A damaged set, a missing segment, a stored MD5 that does not match and a
// later segment given alone are each told in one line.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/media/disk_image.h"
#include "platform/host/media/image_format.h"
#include "scan-archive/worker.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/ewf_sections.h"
#include "tests/support/images.h"
#include "tests/support/report.h"
#include "tests/trawler/trawler_test_util.h"

namespace formatstest {
namespace {

using pc::DiskStatus;
using pc::host::DiskImage;
using testsupport::Quote;
using testsupport::TempDir;

struct EwfCase {
  const char* name;
  bool diskette;                // a 1.44M diskette, else a 16 MiB fixed disk
  std::uint64_t segment_bytes;  // ewfacquire's -S; 0: the default, which holds it in one file
};
void PrintTo(const EwfCase& c, std::ostream* os) {
  *os << c.name;
}

// ewfacquire's smallest segment is 1 MiB: the 1.44M diskette takes two, the disk three.
const EwfCase kEwfCases[] = {{"Diskette", true, 0},
                             {"DisketteSplit", true, std::uint64_t{1} << 20},
                             {"FixedDisk", false, 0},
                             {"FixedDiskSplit", false, std::uint64_t{8} << 20}};

std::string SegmentName(const std::string& first, int number) {
  return first.substr(0, first.size() - 2) + (number < 10 ? "0" : "") + std::to_string(number);
}

int SegmentCount(const std::string& first) {
  int n = 1;
  while (std::filesystem::exists(SegmentName(first, n + 1))) ++n;
  return n;
}

// What `ewfacquire` runs in the test: unattended, quiet, no compression (its default).
std::string Acquire(const TempDir& dir, const std::string& raw, const std::string& base,
                    std::uint64_t segment_bytes = 0) {
  testsupport::MustRun("ewfacquire -u -q -t " + Quote(dir.File(base)) +
                       (segment_bytes != 0 ? " -S " + std::to_string(segment_bytes) : "") + " " +
                       Quote(raw) + " >/dev/null");
  return dir.File(base + ".E01");
}

// A raw disk of the case with trawler's first signature in sector 0: a diskette's boot record, a
// fixed disk's partition record.
std::string InfectedSource(const TempDir& dir, const EwfCase& c) {
  const std::string raw = c.diskette ? testsupport::MakeDiskette(dir, "raw.img", 1440)
                                     : testsupport::MakeFixedDisk(dir, "raw.img", 16);
  trawler::testing::Plant(raw, 0, trawler::testing::kPlantOffset,
                          trawler::testing::SignatureBytes(1));
  return raw;
}

std::vector<std::vector<std::uint8_t>> ReadSet(const std::string& first) {
  std::vector<std::vector<std::uint8_t>> files;
  for (int n = 1; n <= SegmentCount(first); ++n) {
    files.push_back(testsupport::ReadFile(SegmentName(first, n)));
  }
  return files;
}

testsupport::CommandResult Trawler(const TempDir& dir, const std::string& args) {
  return testsupport::Run("cd " + Quote(dir.path().string()) + " && " +
                          Quote(testsupport::ProgramPath("trawler")) + " " + args + " 2>&1");
}

class EwfSets : public testing::TestWithParam<EwfCase> {};

TEST_P(EwfSets, ServedAsTheRawDiskTheProgramsFindItAndRepairIntoACopy) {
  const EwfCase& c = GetParam();
  TempDir dir;
  const std::string raw = InfectedSource(dir, c);
  const std::string set = Acquire(dir, raw, "evidence", c.segment_bytes);
  if (c.segment_bytes == 0) {
    EXPECT_EQ(SegmentCount(set), 1);
  } else {
    EXPECT_GE(SegmentCount(set), 2);
  }
  const auto set_before = ReadSet(set);

  // The drive serves the disk sector for sector, and refuses a write as write-protected.
  const pc::MediaKind kind = c.diskette ? pc::MediaKind::Diskette : pc::MediaKind::FixedDisk;
  pc::HostError error;
  std::unique_ptr<DiskImage> drive = DiskImage::Open(set, kind, std::nullopt, error);
  ASSERT_NE(drive, nullptr) << error.text;
  EXPECT_EQ(drive->report_kind(), "ewf");
  const std::vector<std::uint8_t> disk = testsupport::ReadFile(raw);
  ASSERT_EQ(drive->sector_count() * pc::kSectorSize, disk.size());
  std::vector<std::uint8_t> served(disk.size());
  constexpr std::uint32_t kRun = 255;  // more than one answer of the reader's
  for (std::uint64_t lba = 0; lba < drive->sector_count(); lba += kRun) {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kRun, drive->sector_count() - lba));
    ASSERT_EQ(
        drive->Read(lba, n, std::span(served).subspan(lba * pc::kSectorSize, n * pc::kSectorSize)),
        DiskStatus::Success)
        << "sector " << lba;
  }
  EXPECT_EQ(served, disk);
  pc::SectorBuffer zeros{};
  EXPECT_EQ(drive->Write(1, 1, zeros), DiskStatus::WriteProtected);
  drive.reset();

  // trawler finds the signature and names the medium's kind in its report.
  const std::string option = c.diskette ? "--fda" : "--hda";
  const std::string letter = c.diskette ? "A:" : "C:";
  const std::string where = c.diskette ? "found in boot sector" : "found in partiton sector";
  const testsupport::CommandResult scan =
      Trawler(dir, "--report r.json " + option + " " + Quote(set) + " --keys N " + letter);
  EXPECT_EQ(scan.exit_code, 0) << scan.output;
  EXPECT_NE(scan.output.find(where), std::string::npos) << scan.output;
  const testsupport::ReportFile report(dir.File("r.json"));
  EXPECT_EQ(report.Query(".drives[0].kind"), "ewf");
  EXPECT_EQ(report.Query(".findings | length"), "1");
  EXPECT_EQ(report.Query(".outcome"), "infected");

  // Repaired into a raw copy; the set stays as it was.
  const std::string copy = dir.File("clean.img");
  const testsupport::CommandResult repair =
      Trawler(dir, "--no-undo " + option + " " + Quote(set) + " " + option + "-out " + Quote(copy) +
                       " --keys YC " + letter);
  EXPECT_EQ(repair.exit_code, 0) << repair.output;
  const std::vector<std::uint8_t> repaired = testsupport::ReadFile(copy);
  ASSERT_EQ(repaired.size(), disk.size());
  EXPECT_NE(testsupport::ReadSector(copy, 0), testsupport::ReadSector(raw, 0));
  const std::vector<std::uint8_t> signature = trawler::testing::SignatureBytes(1);
  const std::vector<std::uint8_t> sector0 = testsupport::ReadSector(copy, 0);
  EXPECT_EQ(std::search(sector0.begin(), sector0.end(), signature.begin(), signature.end()),
            sector0.end());
  EXPECT_EQ(ReadSet(set), set_before);

  // scan-archive takes it by its content and runs the programs on it.
  const scan::Json line = scan::CheckImage(set, scan::WorkerOptions{});
  EXPECT_EQ(line["format"], "ewf") << line.dump();
  EXPECT_EQ(line["medium"], c.diskette ? "diskette" : "fixed-disk") << line.dump();
  EXPECT_EQ(line["outcome"], "infected") << line.dump();
  EXPECT_EQ(ReadSet(set), set_before);
}

INSTANTIATE_TEST_SUITE_P(All, EwfSets, testing::ValuesIn(kEwfCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Damaged sets, their sections found as tests/support/ewf_sections.h walks them.

using testsupport::FindSection;

struct DamageCase {
  const char* name;
  std::uint64_t segment_bytes;
  std::function<void(const std::string& first)> damage;
  const char* option;  // the file given, by what it is made from the first segment's name
  int exit_code;
  const char* says;  // on stderr, after "trawler: PATH"
};
void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

// ewfacquire's chunks are of 64 sectors, each stored with its Adler-32 after it when it is not
// compressed. A sector in the diskette's second chunk is damaged (the first holds the boot
// sector, without which no drive is served).
constexpr std::uint64_t kChunkSectors = 64;
constexpr std::uint64_t kDamagedSector = 100;

const DamageCase kDamageCases[] = {
    {"ALaterSegmentGivenAlone", std::uint64_t{1} << 20, [](const std::string&) {}, "E02", 3,
     ": segment 2 of an EWF set, which is read from its first segment (.E01)"},
    {"AMissingSegment", std::uint64_t{1} << 20,
     [](const std::string& first) { std::filesystem::remove(SegmentName(first, 2)); }, "E01", 0,
     ": EWF (libewf): libewf finds segment files of the set damaged or missing; what they held "
     "reads as CRC errors (10h)"},
    {"AStoredMd5ThatDoesNotMatch", 0,
     [](const std::string& first) {
       std::vector<std::uint8_t> file = testsupport::ReadFile(first);
       ASSERT_TRUE(testsupport::AlterStoredMd5(file));
       testsupport::WriteFile(first, file);
     },
     "E01", 0, ": EWF (libewf): the media do not match the MD5 stored in the set ("},
    {"AChunkThatFailsItsChecksum", 0,
     [](const std::string& first) {
       std::vector<std::uint8_t> file = testsupport::ReadFile(first);
       const std::size_t sectors = FindSection(file, "sectors");
       ASSERT_NE(sectors, 0u);
       // Uncompressed chunks lie one after the other from the section's data on.
       const std::size_t chunk = kChunkSectors * pc::kSectorSize + 4;
       file[sectors + 76 + kDamagedSector / kChunkSectors * chunk +
            kDamagedSector % kChunkSectors * pc::kSectorSize + 5] ^= 0xFF;
       testsupport::WriteFile(first, file);
     },
     "E01", 0,
     ": EWF (libewf): some of the media cannot be read (a chunk whose checksum fails reads as a "
     "CRC error, 10h), so they were not checked against the MD5 stored in the set ("},
};

class DamagedEwfSets : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedEwfSets, ToldInOneLine) {
  const DamageCase& c = GetParam();
  TempDir dir;
  const std::string raw = MarkedDiskette(dir, "raw.img", 1440);
  const std::string first = Acquire(dir, raw, "evidence", c.segment_bytes);
  c.damage(first);
  const std::string given = first.substr(0, first.size() - 3) + c.option;
  const testsupport::CommandResult r =
      Trawler(dir, "--read-only --fda " + Quote(given) + " --keys N A:");
  EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
  EXPECT_NE(r.output.find("trawler: " + given + c.says), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(All, DamagedEwfSets, testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A chunk that fails its checksum reads as a CRC error; the chunks around it read as they were.
TEST(DamagedEwfSets, ADamagedChunkReadsAsACrcError) {
  TempDir dir;
  const std::string raw = MarkedDiskette(dir, "raw.img", 1440);
  const std::string first = Acquire(dir, raw, "evidence");
  kDamageCases[3].damage(first);
  pc::HostError error;
  std::unique_ptr<DiskImage> drive =
      DiskImage::Open(first, pc::MediaKind::Diskette, std::nullopt, error);
  ASSERT_NE(drive, nullptr) << error.text;
  pc::SectorBuffer sector{};
  EXPECT_EQ(drive->Read(kDamagedSector, 1, sector), DiskStatus::CrcError);
  for (std::uint64_t lba : {kChunkSectors - 1, 2 * kChunkSectors}) {
    EXPECT_EQ(drive->Read(lba, 1, sector), DiskStatus::Success);
    EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.end()), Marked(lba));
  }
}

// The probe names a later segment so, and scan-archive makes no job of it (its set is one image).
TEST(DamagedEwfSets, ALaterSegmentIsNoImageOfItsOwn) {
  TempDir dir;
  const std::string raw = testsupport::MakeDiskette(dir, "raw.img", 1440);
  const std::string first = Acquire(dir, raw, "evidence", std::uint64_t{1} << 20);
  const pc::host::ImageProbe later = pc::host::ProbeImageFile(SegmentName(first, 2));
  EXPECT_EQ(later.word(), "ewf");
  EXPECT_EQ(later.medium, pc::host::ProbedMedium::None);
  EXPECT_EQ(later.reason, "segment 2 of an EWF set, which is read from its first segment (.E01)");
  EXPECT_TRUE(pc::host::HasImageSuffix(first));
  EXPECT_TRUE(pc::host::HasImageSuffix("EVIDENCE.e01"));
  EXPECT_FALSE(pc::host::HasImageSuffix(SegmentName(first, 2)));
}

}  // namespace
}  // namespace formatstest
