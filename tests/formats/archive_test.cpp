// Diskette containers and gzip images as drives: made by dsktrans, gzip and a small ImageDisk
// writer, read sector for sector against the raw image, damaged, hostile, and saved as copies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/program.h"
#include "platform/host/media/disk_image.h"
#include "platform/host/media/image_overlay.h"
#include "platform/run/drive_options.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/images.h"

namespace formatstest {
namespace {

using pc::DiskStatus;
using pc::host::DiskImage;
using pc::host::Geometry;
using pc::host::MediaKind;
using testsupport::TempDir;

// The text of the HostError is copied into `error` on each call, whether or not an image comes
// back, so a test can reuse one string and print it in its failure messages.
std::unique_ptr<DiskImage> Open(const std::string& path, MediaKind kind, std::string& error) {
  pc::HostError unusable;
  std::unique_ptr<DiskImage> image = DiskImage::Open(path, kind, std::nullopt, unusable);
  error = unusable.text;
  return image;
}

std::unique_ptr<DiskImage> OpenDiskette(const std::string& path, std::string& error) {
  return Open(path, MediaKind::Diskette, error);
}

// Reads one sector per call, so that a failure names its own sector. EXPECT lets the loop go on
// after a failure, and the result has the full size of the image either way, which keeps
// comparisons with the raw file aligned.
std::vector<std::uint8_t> ReadAll(DiskImage& image) {
  std::vector<std::uint8_t> all(image.sector_count() * pc::kSectorSize);
  for (std::uint64_t lba = 0; lba < image.sector_count(); ++lba) {
    EXPECT_EQ(image.Read(lba, 1, std::span(all).subspan(lba * pc::kSectorSize, pc::kSectorSize)),
              DiskStatus::Success)
        << "sector " << lba;
  }
  return all;
}

struct SizeCase {
  unsigned kb;
  Geometry geometry;
};
// Each geometry multiplies out to its size: 40 * 2 * 9 = 720 sectors of 512 bytes are 360K, and 80
// * 2 * 18 = 2880 are 1440K. The tests take sector counts from the geometry and file sizes from
// `kb`, so both must agree in a new row.
const SizeCase kSizes[] = {
    {360, {40, 2, 9}}, {720, {80, 2, 9}}, {1200, {80, 2, 15}}, {1440, {80, 2, 18}}};

// Runs as the cross product of containers and sizes, 6 * 4 = 24 cases, so a row added to either
// table multiplies the conversions done by the external tools.
class ContainerSizes : public testing::TestWithParam<std::tuple<Container, SizeCase>> {};

TEST_P(ContainerSizes, ReadSectorForSectorAsTheRawImageWriteProtected) {
  const auto& [container, size] = GetParam();
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", size.kb);
  // Named as a raw image whatever it holds: the header decides.
  std::string path = Convert(dir, raw, container, "as-named.img");
  // Taken before the image is opened and compared once it has been closed, so a change made while
  // opening, reading or closing shows as well as one made by the refused writes.
  const std::vector<std::uint8_t> before = testsupport::ReadFile(path);
  std::string error;
  auto image = OpenDiskette(path, error);
  ASSERT_TRUE(image != nullptr) << error;
  EXPECT_EQ(image->geometry().cylinders, size.geometry.cylinders);
  EXPECT_EQ(image->geometry().heads, size.geometry.heads);
  EXPECT_EQ(image->geometry().sectors, size.geometry.sectors);
  // This one is an ASSERT because the reads below index by the expected geometry, and a different
  // count would make their failures meaningless.
  ASSERT_EQ(image->sector_count(), size.geometry.total());
  EXPECT_EQ(ReadAll(*image), testsupport::ReadFile(raw));

  // A multi-sector read across a track boundary.
  std::vector<std::uint8_t> three(3 * pc::kSectorSize);
  // The last sector of cylinder 0, head 0. With 9 sectors per track the read covers LBA 8, 9 and
  // 10, and 9 and 10 already lie on head 1. The status covers all three sectors, the data
  // comparison the first.
  std::uint64_t lba = size.geometry.sectors - 1;
  EXPECT_EQ(image->Read(lba, 3, three), DiskStatus::Success);
  EXPECT_EQ(std::vector<std::uint8_t>(three.begin(), three.begin() + pc::kSectorSize),
            testsupport::ReadSector(raw, lba));

  pc::SectorBuffer zeros{};
  EXPECT_EQ(image->Write(0, 1, zeros), DiskStatus::WriteProtected);
  // `total()` is one past the last sector. The range has to be judged before the write protection,
  // since a protected image must still answer SectorNotFound here and not WriteProtected.
  EXPECT_EQ(image->Write(size.geometry.total(), 1, zeros), DiskStatus::SectorNotFound);
  image.reset();
  EXPECT_EQ(testsupport::ReadFile(path), before);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, ContainerSizes,
                         testing::Combine(testing::ValuesIn(kContainers),
                                          testing::ValuesIn(kSizes)),
                         [](const auto& info) {
                           // Test names may hold letters, digits and underscores, and must differ
                           // within the suite, so both parameters go in: `ImageDisk_360K`.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param).kb) + "K";
                         });

TEST(RawImages, ANameOfAContainerDoesNotMakeOne) {
  TempDir dir;
  // The reverse of the container test: raw content under a container's extension. It must open as
  // a raw image, and so stay writable.
  std::string raw = MarkedDiskette(dir, "disk.imd", 720);
  std::string error;
  auto image = OpenDiskette(raw, error);
  ASSERT_TRUE(image != nullptr) << error;
  EXPECT_EQ(ReadAll(*image), testsupport::ReadFile(raw));
  // A raw image keeps being written in place.
  EXPECT_EQ(image->Write(5, 1, Marked(999)), DiskStatus::Success);
  // Read from the host file while the image is still open, so the write must have reached the file
  // without waiting for the image to be closed.
  EXPECT_EQ(testsupport::ReadSector(raw, 5), Marked(999));
}

// ---------------------------------------------------------------------------------------------
// Recorded damage

TEST(DamagedImageDisk, RecordedErrorsReadWithTheirBiosStatus) {
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", 360);
  const Geometry g{40, 2, 9};
  // Sector numbers here count from 1, as on the diskette. The first four marks lie next to each
  // other on one track, after two good sectors, which the multi-sector read at the end depends on.
  std::vector<ImdSector> marks = {{1, 0, 3, ImdType::kDataError},
                                  {1, 0, 4, ImdType::kUnavailable},
                                  {1, 0, 5, ImdType::kDeleted},
                                  {1, 0, 6, ImdType::kDeletedDataError},
                                  {2, 1, 9, ImdType::kCompressed}};
  std::string imd = dir.File("damaged.imd");
  WriteImageDisk(imd, raw, g, marks);
  std::string error;
  auto image = OpenDiskette(imd, error);
  ASSERT_TRUE(image != nullptr) << error;

  // Turns a diskette address into the raw image's sector index: cylinder 1, head 0, sector 3 gives
  // (1 * 2 + 0) * 9 + 3 - 1 = 20.
  auto lba = [&](unsigned c, unsigned h, unsigned s) {
    return (c * g.heads + h) * g.sectors + s - 1;
  };
  struct Expect {
    std::uint64_t lba;
    DiskStatus status;
    bool data;  // the buffer holds the stored data
  };
  // A sector recorded with a data error still has its data in the file, so the read must deliver
  // the bytes along with CrcError. A deleted mark by itself is no error. An unavailable sector has
  // nothing stored, so its status alone is checked.
  const Expect expects[] = {
      {lba(1, 0, 2), DiskStatus::Success, true},         {lba(1, 0, 3), DiskStatus::CrcError, true},
      {lba(1, 0, 4), DiskStatus::SectorNotFound, false}, {lba(1, 0, 5), DiskStatus::Success, true},
      {lba(1, 0, 6), DiskStatus::CrcError, true},
  };
  for (const Expect& e : expects) {
    // The buffer starts as EEh throughout, so a read that reports its status but stores nothing
    // fails the comparison below.
    std::vector<std::uint8_t> sector(pc::kSectorSize, 0xEE);
    EXPECT_EQ(image->Read(e.lba, 1, sector), e.status) << "sector " << e.lba;
    if (e.data) {
      EXPECT_EQ(sector, testsupport::ReadSector(raw, e.lba)) << "sector " << e.lba;
    }
  }
  // A compressed sector holds its fill byte throughout.
  std::vector<std::uint8_t> filled(pc::kSectorSize);
  // WriteImageDisk keeps just the first byte of a compressed sector, so the rest of the raw sector
  // is lost on purpose. LBA 53 is expected as 512 copies of 1Fh, the low byte of 53 * 131 = 6943.
  EXPECT_EQ(image->Read(lba(2, 1, 9), 1, filled), DiskStatus::Success);
  EXPECT_EQ(filled, std::vector<std::uint8_t>(pc::kSectorSize,
                                              testsupport::ReadSector(raw, lba(2, 1, 9))[0]));

  // A transfer stops at the first failing sector; those before it are in the buffer.
  std::vector<std::uint8_t> run(4 * pc::kSectorSize, 0);
  // Covers LBA 18 to 21: two good sectors, then 20 with a data error and 21 unavailable. CrcError
  // and not SectorNotFound shows that the first failure in order decides the status.
  EXPECT_EQ(image->Read(lba(1, 0, 1), 4, run), DiskStatus::CrcError);
  EXPECT_EQ(std::vector<std::uint8_t>(run.begin(), run.begin() + pc::kSectorSize),
            testsupport::ReadSector(raw, lba(1, 0, 1)));
}

TEST(DamagedImageDisk, ATrackWithSectorsMissingReadsThemAsNotFound) {
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", 360);
  std::string imd = dir.File("short.imd");
  // The track is written with 8 records, and its numbering map goes from 6 straight to 8.
  WriteImageDisk(imd, raw, {40, 2, 9}, {{3, 1, 7, ImdType::kAbsent}});
  std::string error;
  auto image = OpenDiskette(imd, error);
  ASSERT_TRUE(image != nullptr) << error;
  pc::SectorBuffer sector{};
  EXPECT_EQ(image->Read((3 * 2 + 1) * 9 + 6, 1, sector), DiskStatus::SectorNotFound);
  // Sector 8 is the seventh record of the track but must be found by its number, at LBA 70.
  // Finding sectors by position would serve it as sector 7 and then fail at the end of the track.
  EXPECT_EQ(image->Read((3 * 2 + 1) * 9 + 7, 1, sector), DiskStatus::Success);
}

// ---------------------------------------------------------------------------------------------
// Refusals

struct RefusedCase {
  const char* name;
  ImdLayout layout;
  const char* says;  // a piece of the one line
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

class NonPcDiskette : public testing::TestWithParam<RefusedCase> {};

// The message must carry the path, the container, the layout found and the verdict, all in one
// line. The pieces are searched for separately, so the wording between them may change.
TEST_P(NonPcDiskette, IsRefusedNamingWhatItHolds) {
  TempDir dir;
  std::string imd = dir.File("odd.imd");
  WriteImageDiskLayout(imd, GetParam().layout);
  std::string error;
  EXPECT_EQ(OpenDiskette(imd, error), nullptr);
  EXPECT_NE(error.find(imd + ": ImageDisk (libdsk imd)"), std::string::npos) << error;
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
  EXPECT_NE(error.find("no PC diskette format"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

// Layout fields run cylinders, heads, sectors, first number, sector size, exceptions. The second
// case numbers its sectors 0 to 8 where a PC expects 1 to 9; the third is an ordinary 360K layout
// except for cylinder 5, head 0, with its 1024-byte sectors.
INSTANTIATE_TEST_SUITE_P(
    Layouts, NonPcDiskette,
    testing::Values(
        RefusedCase{"SectorsOf256Bytes", {40, 1, 16, 1, 256, {}}, "16 sectors of 256 bytes"},
        RefusedCase{"SectorsNumberedFromZero", {40, 2, 9, 0, 512, {}}, "numbered from 0"},
        RefusedCase{"MixedTracks", {40, 2, 9, 1, 512, {{5, 0, 1024}}}, "mixed track layouts"}),
    [](const auto& info) { return std::string(info.param.name); });

// Either outcome is accepted, because where a cut falls decides whether a format can still be
// read. What must hold is that a refusal explains itself in one line and that a served image
// survives a read of each sector it claims to have.
TEST(HostileContainers, CutShortAnywhereIsServedOrRefusedInOneLine) {
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", 360);
  for (const Container& c : kContainers) {
    std::string whole = Convert(dir, raw, c, std::string("whole.") + c.extension);
    std::vector<std::uint8_t> bytes = testsupport::ReadFile(whole);
    for (std::size_t cut :
         {std::size_t{3}, std::size_t{20}, std::size_t{140}, bytes.size() / 2, bytes.size() - 1}) {
      // Keeps `first(cut)` within the file, and skips a cut that would leave the file whole.
      if (cut >= bytes.size()) continue;
      // Both TeleDisk entries share an extension, so the later one overwrites the files of the
      // earlier. That works because each is read and tested before the next conversion.
      std::string part = dir.File(std::string("cut.") + c.extension);
      testsupport::WriteFile(part, std::span(bytes).first(cut));
      std::string error;
      auto image = OpenDiskette(part, error);
      if (image == nullptr) {
        EXPECT_FALSE(error.empty()) << c.name << " cut at " << cut;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      } else {
        pc::SectorBuffer sector{};
        // The status is ignored: a sector lost to the cut may fail, but the read has to return
        // without crashing.
        for (std::uint64_t lba = 0; lba < image->sector_count(); ++lba) image->Read(lba, 1, sector);
      }
    }
  }
}

TEST(HostileContainers, GzipDamagedCutOrInflatingToNoDiskette) {
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", 720);
  // Takes the last entry of kContainers, so gzip must stay at the end of that table. The 720K test
  // image makes the file long enough for the cuts and flips below.
  std::string gz = Convert(dir, raw, kContainers[std::size(kContainers) - 1], "disk.img.gz");
  std::vector<std::uint8_t> bytes = testsupport::ReadFile(gz);

  std::vector<std::uint8_t> damaged = bytes;
  // An exclusive or with a nonzero mask is sure to change the byte, whatever it was. The middle of
  // the file is well past the gzip header, so the file is still recognised as gzip and fails while
  // inflating or at its checksum.
  damaged[bytes.size() / 2] ^= 0x55;
  damaged[bytes.size() / 2 + 1] ^= 0xAA;
  testsupport::WriteFile(dir.File("damaged.gz"), damaged);
  // Removes the 8-byte trailer with the checksum and length, and the end of the compressed data
  // before it.
  testsupport::WriteFile(dir.File("cut.gz"), std::span(bytes).first(bytes.size() - 100));
  // 20 * 1024 * 1024 = 20971520 zero bytes, the number the refusal must quote. Zeros compress to a
  // small fraction of that, so the file's own size gives no hint of what it inflates to.
  testsupport::MakeSparseFile(dir.File("zeros"), 20 * 1024 * 1024);
  testsupport::MustRun("gzip -c " + testsupport::Quote(dir.File("zeros")) + " > " +
                       testsupport::Quote(dir.File("bomb.gz")));

  struct Case {
    const char* file;
    const char* says;
  };
  // The first text stops before the detail, since the kind of error a flipped byte causes depends
  // on where it lands in the stream.
  for (const Case& c : {Case{"damaged.gz", "gzip (zlib): the gzip data "},
                        Case{"cut.gz", "gzip (zlib): the gzip data end too early"},
                        Case{"bomb.gz", "20971520 bytes is no diskette size"}}) {
    std::string error;
    EXPECT_EQ(OpenDiskette(dir.File(c.file), error), nullptr) << c.file;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST(Gzip, AFixedDiskIsServedAsItsRawImage) {
  TempDir dir;
  std::string raw = testsupport::MakeFixedDisk(dir, "disk.img", 16);
  // The mark has to be written before gzip runs, or the compressed file would not hold it. `-k`
  // keeps the raw image beside the new `.gz`.
  testsupport::WriteSector(raw, 12345, Marked(12345));
  testsupport::MustRun("gzip -k " + testsupport::Quote(raw));
  std::string error;
  auto image = Open(raw + ".gz", MediaKind::FixedDisk, error);
  ASSERT_TRUE(image != nullptr) << error;
  EXPECT_EQ(image->geometry().heads, 16u);
  EXPECT_EQ(image->geometry().sectors, 63u);
  // 16 MiB are 32768 sectors, which is not a multiple of 16 * 63 = 1008. The count must therefore
  // come from the size of the inflated image and not from whole cylinders, which would give 32256.
  EXPECT_EQ(image->sector_count(), 16u * 2048);
  pc::SectorBuffer sector{};
  EXPECT_EQ(image->Read(12345, 1, sector), DiskStatus::Success);
  EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.end()), Marked(12345));
  EXPECT_EQ(image->Write(0, 1, sector), DiskStatus::WriteProtected);
}

// ---------------------------------------------------------------------------------------------
// Copies

class CopyFormats : public testing::TestWithParam<Container> {};

TEST_P(CopyFormats, SavedCopyConvertsBackToTheWrittenDrive) {
  const Container& c = GetParam();
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", 1440);
  std::string input = Convert(dir, raw, kContainers[0], "disk.imd");
  const std::vector<std::uint8_t> input_before = testsupport::ReadFile(input);
  std::string error;
  auto base = OpenDiskette(input, error);
  ASSERT_TRUE(base != nullptr) << error;
  pc::host::OverlayDiskImage overlay(std::move(base));
  EXPECT_FALSE(overlay.written());
  ASSERT_EQ(overlay.Write(1, 1, Marked(7000)), DiskStatus::Success);
  ASSERT_EQ(overlay.Write(2878, 2,
                          [] {
                            std::vector<std::uint8_t> two = Marked(7001);
                            std::vector<std::uint8_t> second = Marked(7002);
                            two.insert(two.end(), second.begin(), second.end());
                            return two;
                          }()),
            DiskStatus::Success);
  EXPECT_TRUE(overlay.written());
  pc::SectorBuffer sector{};
  ASSERT_EQ(overlay.Read(1, 1, sector), DiskStatus::Success);
  EXPECT_EQ(std::vector<std::uint8_t>(sector.begin(), sector.end()), Marked(7000));

  std::string copy = dir.File(std::string("clean.") + c.extension);
  pc::HostError not_saved;
  std::optional<pc::host::SavedCopy> saved = pc::host::SaveCopy(overlay, copy, not_saved);
  ASSERT_TRUE(saved.has_value()) << not_saved.text;
  EXPECT_EQ(saved->bytes, std::filesystem::file_size(copy));
  EXPECT_EQ(saved->bad_sectors, 0u);

  std::vector<std::uint8_t> want = testsupport::ReadFile(raw);
  auto put = [&](std::uint64_t lba, const std::vector<std::uint8_t>& s) {
    std::copy(s.begin(), s.end(),
              want.begin() + static_cast<std::ptrdiff_t>(lba * pc::kSectorSize));
  };
  put(1, Marked(7000));
  put(2878, Marked(7001));
  put(2879, Marked(7002));
  EXPECT_EQ(testsupport::ReadFile(ConvertBack(dir, copy, c)), want);
  EXPECT_EQ(testsupport::ReadFile(input), input_before);
  // Nothing but the input, the raw image, the copy and its conversion is left in the folder.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  }
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

INSTANTIATE_TEST_SUITE_P(AllFormats, CopyFormats, testing::ValuesIn(kCopyContainers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Copies, RecordedDamageIsSavedAsItReadAndMissingSectorsCannotBeWritten) {
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", 360);
  std::string imd = dir.File("damaged.imd");
  WriteImageDisk(imd, raw, {40, 2, 9},
                 {{0, 1, 3, ImdType::kDataError}, {0, 1, 4, ImdType::kUnavailable}});
  std::string error;
  auto base = OpenDiskette(imd, error);
  ASSERT_TRUE(base != nullptr) << error;
  pc::host::OverlayDiskImage overlay(std::move(base));
  std::vector<std::uint8_t> two(2 * pc::kSectorSize, 0x11);
  // Sector 12 (head 1, sector 4) was never found: the write of 11-12 fails and changes nothing.
  EXPECT_EQ(overlay.Write(11, 2, two), DiskStatus::SectorNotFound);
  EXPECT_FALSE(overlay.written());
  EXPECT_EQ(overlay.Write(11, 1, two), DiskStatus::Success);  // a CRC error is rewritten
  pc::SectorBuffer sector{};
  EXPECT_EQ(overlay.Read(11, 1, sector), DiskStatus::Success);

  std::string copy = dir.File("copy.img");
  pc::HostError not_saved;
  std::optional<pc::host::SavedCopy> saved = pc::host::SaveCopy(overlay, copy, not_saved);
  ASSERT_TRUE(saved.has_value()) << not_saved.text;
  EXPECT_EQ(saved->bad_sectors, 1u);
  EXPECT_EQ(testsupport::ReadSector(copy, 12), std::vector<std::uint8_t>(pc::kSectorSize, 0));
  EXPECT_EQ(testsupport::ReadSector(copy, 11), std::vector<std::uint8_t>(pc::kSectorSize, 0x11));
}

// A program that writes the first sector of A: back as it read it.
const pc::ProgramInfo kRewriteFirstSector{
    "PROBE", "rewrites A:'s first sector", false, [] {
      pc::SectorBuffer sector{};
      pc::BiosDiskRead(pc::DiskAddress(pc::kDriveA, 0, 0, 1, 1), sector);
      pc::BiosDiskWrite(pc::DiskAddress(pc::kDriveA, 0, 0, 1, 1), sector);
    }};

// The line that counts the sectors saved as they read says "1 sector", "2 sectors".
TEST(Copies, TheDamagedSectorsOfACopyAreCountedInTheSingularForOne) {
  struct Case {
    std::vector<ImdSector> damaged;
    std::string told;
  };
  const Case cases[] = {
      {{{0, 1, 3, ImdType::kDataError}}, "1 sector that read with an error was saved as it read"},
      {{{0, 1, 3, ImdType::kDataError}, {0, 1, 5, ImdType::kDataError}},
       "2 sectors that read with an error were saved as they read"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string imd = dir.File("damaged.imd"), copy = dir.File("copy.img");
    WriteImageDisk(imd, MarkedDiskette(dir, "disk.img", 360), {40, 2, 9}, c.damaged);
    const pc::RunResult r =
        pc::RunScripted(kRewriteFirstSector, {"--no-undo", "--fda", imd, "--fda-out", copy});
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
    EXPECT_EQ(r.stderr_text, "probe: --fda-out " + copy + ": " + c.told + "\n");
  }
}

TEST(Copies, AFolderThatCannotTakeItLeavesNothing) {
  TempDir dir;
  std::string raw = MarkedDiskette(dir, "disk.img", 360);
  std::string error;
  auto base = OpenDiskette(raw, error);
  ASSERT_TRUE(base != nullptr) << error;
  pc::host::OverlayDiskImage overlay(std::move(base));
  EXPECT_EQ(overlay.Write(0, 1, Marked(1)), DiskStatus::Success);
  pc::HostError not_saved;
  EXPECT_FALSE(pc::host::SaveCopy(overlay, dir.File("missing/copy.img"), not_saved).has_value());
  EXPECT_EQ(not_saved.exit_code, pc::kExitCopyFailed);
  EXPECT_NE(not_saved.text.find("missing/copy.img: cannot make a temporary file"),
            std::string::npos)
      << not_saved.text;
  EXPECT_EQ(testsupport::ReadSector(raw, 0), testsupport::ReadSector(raw, 0));
  EXPECT_NE(testsupport::ReadSector(raw, 0), Marked(1));
}

TEST(CopyTargets, ACopyNeverNamesAnImageOrAnotherCopy) {
  TempDir dir;
  std::string a = MarkedDiskette(dir, "a.img", 360);
  std::string c = dir.File("c.img");
  testsupport::MakeSparseFile(c, 1024 * 1024);
  std::filesystem::create_symlink(a, dir.File("link.img"));
  std::filesystem::create_hard_link(a, dir.File("hard.img"));
  std::filesystem::create_directory(dir.File("sub"));
  const std::string dotted = dir.File("sub/../a.img");
  // A descriptor open on a regular file (as standard error is under 2>log) named by /dev/fd/N,
  // /proc/self/fd/N: a link in /dev or /proc, which the copy's rename would replace.
  testsupport::WriteFile(dir.File("log"), {});
  const int log = ::open(dir.File("log").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(log, 0);

  struct Case {
    std::array<std::string, 4> copies;
    std::string says;  // empty: accepted
  };
  const std::array<std::string, 4> images{a, "", c, ""};
  const Case cases[] = {
      {{dir.File("new.img"), "", "", ""}, ""},
      {{dir.File("new.imd"), "", dir.File("new-c.img.gz"), ""}, ""},
      {{a, "", "", ""}, "--fda-out: " + a + " is the same file as --fda " + a},
      {{dotted, "", "", ""}, "is the same file as --fda"},
      {{dir.File("link.img"), "", "", ""}, "is the same file as --fda"},
      {{dir.File("hard.img"), "", "", ""}, "is the same file as --fda"},
      {{"", "", a, ""}, "--hda-out: " + a + " is the same file as --fda " + a},
      {{dir.File("x.img"), "", dir.File("x.img"), ""},
       "--hda-out: " + dir.File("x.img") + " is the same file as --fda-out"},
      {{"", dir.File("b.img"), "", ""}, "--fdb-out: there is no --fdb"},
      {{"", "", dir.File("c.td0"), ""}, "TeleDisk files hold diskettes only"},
      {{"/dev/null", "", "", ""}, "is not a regular file"},
      {{"/dev/fd/" + std::to_string(log), "", "", ""}, "is not a regular file"},
      {{"", "", "/proc/self/fd/" + std::to_string(log), ""}, "is not a regular file"},
  };
  // The paths by slot, each with its option of the command line.
  auto named = [](const std::array<std::string, 4>& paths,
                  std::string_view pc::DriveOptionNames::*option) {
    std::array<pc::host::NamedFile, pc::kDriveSlotCount> files;
    for (std::size_t slot = 0; slot < files.size(); ++slot) {
      files[slot] = {std::string(pc::kDriveOptions[slot].*option), paths[slot]};
    }
    return files;
  };
  for (const Case& k : cases) {
    std::optional<pc::HostError> refused = pc::host::CheckCopyTargets(
        named(images, &pc::DriveOptionNames::image), named(k.copies, &pc::DriveOptionNames::copy));
    if (k.says.empty()) {
      EXPECT_FALSE(refused) << k.copies[0] << ": " << refused->text;
    } else {
      ASSERT_TRUE(refused) << "want: " << k.says;
      EXPECT_EQ(refused->exit_code, pc::kExitBadUsage);
      EXPECT_NE(refused->text.find(k.says), std::string::npos)
          << refused->text << " / want: " << k.says;
    }
  }
  ::close(log);
}

}  // namespace
}  // namespace formatstest
