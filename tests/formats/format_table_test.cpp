// The one table of image formats, used two ways: scan-archive's probe of a file's bytes and the
// programs' drive opened over the file must take it for the same format and medium, and each
// writer's copy must be a file its own row claims.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/host/media/disk_image.h"
#include "platform/host/media/image_format.h"
#include "platform/host/media/image_overlay.h"
#include "platform/layout/bpb.h"
#include "platform/layout/diskette_formats.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/images.h"

namespace formatstest {
namespace {

using pc::host::DiskImage;
using pc::host::ImageFormat;
using pc::host::ImageProbe;
using pc::host::ProbedMedium;
using testsupport::MustRun;
using testsupport::Quote;
using testsupport::TempDir;

// The images the cases are made from, in one folder.
struct Sources {
  TempDir dir;
  std::string d360 = testsupport::MakeDiskette(dir, "d360.img", 360);
  std::string d720 = testsupport::MakeDiskette(dir, "d720.img", 720);
  std::string d1440 = MarkedDiskette(dir, "d1440.img", 1440);
  std::string disk = testsupport::MakeFixedDisk(dir, "disk.img", 16);
  // Superfloppies: a volume that fills a removable disk without a partition table.
  std::string zip100 = Made(dir, "mkfs.fat -C -F 16 OUT 100000 >/dev/null", "zip100.img");
  std::string ls120 = Made(dir, "mkfs.fat -C -F 32 OUT 120000 >/dev/null", "ls120.img");

  static std::string Made(const TempDir& dir, std::string command, const std::string& name) {
    const std::string out = dir.File(name);
    command.replace(command.find("OUT"), 3, Quote(out));
    MustRun(command);
    return out;
  }
};

constexpr const char* kFixedVhd = "qemu-img convert -q -f raw -O vpc -o subformat=fixed IN OUT";
// ewfacquire names the files it makes BASE.E01, BASE.E02, ... (BASE: the case's file without
// its extension); the case's file is the first.
constexpr const char* kEwf = "ewfacquire -u -q -t BASE IN >/dev/null";
constexpr const char* kEwfSplit =
    "ewfacquire -u -q -S 1048576 -t BASE IN >/dev/null && test -e BASE.E02";

struct Case {
  const char* what;
  std::string Sources::*source;
  // How the file is made from the source: a shell command that reads IN and writes OUT (or files
  // named from BASE, OUT without its extension), or the conversion to a container of the
  // fixture's (kContainers); the source itself when neither.
  const char* command;
  const char* container;
  const char* name;  // of the file made
  const char* word;  // scan-archive's
  ProbedMedium medium;
  bool refused = false;
};

const Case kCases[] = {
    {"a 360K diskette", &Sources::d360, nullptr, nullptr, "", "raw", ProbedMedium::Diskette},
    {"a 1.44M diskette", &Sources::d1440, nullptr, nullptr, "", "raw", ProbedMedium::Diskette},
    {"a 720K dump cut short, told by its boot sector", &Sources::d720, "head -c 700000 IN > OUT",
     nullptr, "short.img", "raw", ProbedMedium::Diskette},
    {"a fixed disk of sfdisk", &Sources::disk, nullptr, nullptr, "", "raw",
     ProbedMedium::FixedDisk},
    {"a fixed VHD of a diskette, rounded up by qemu-img", &Sources::d720, kFixedVhd, nullptr,
     "d720.vhd", "fixed-vhd", ProbedMedium::Diskette},
    {"a fixed VHD of a disk", &Sources::disk, kFixedVhd, nullptr, "disk.vhd", "fixed-vhd",
     ProbedMedium::FixedDisk},
    {"a dynamic VHD, which the drive refuses", &Sources::disk,
     "qemu-img convert -q -f raw -O vpc IN OUT", nullptr, "dynamic.vhd", "dynamic-vhd",
     ProbedMedium::FixedDisk, true},
    {"a qcow2 image, which the drive refuses", &Sources::d1440,
     "qemu-img convert -q -f raw -O qcow2 IN OUT", nullptr, "d.qcow2", "qcow2",
     ProbedMedium::FixedDisk, true},
    {"a gzip-compressed diskette", &Sources::d360, "gzip -c IN > OUT", nullptr, "d360.img.gz",
     "gzip", ProbedMedium::Diskette},
    {"a gzip-compressed fixed disk", &Sources::disk, "gzip -c IN > OUT", nullptr, "disk.img.gz",
     "gzip", ProbedMedium::FixedDisk},
    {"ImageDisk", &Sources::d1440, nullptr, "ImageDisk", "d.imd", "imd", ProbedMedium::Diskette},
    {"TeleDisk", &Sources::d1440, nullptr, "TeleDisk", "d.td0", "teledisk", ProbedMedium::Diskette},
    {"TeleDisk with advanced compression", &Sources::d1440, nullptr, "TeleDiskAdvanced", "a.td0",
     "teledisk", ProbedMedium::Diskette},
    {"CopyQM", &Sources::d1440, nullptr, "CopyQM", "d.cqm", "copyqm", ProbedMedium::Diskette},
    {"CFI, named as a raw image (the content tells)", &Sources::d720, nullptr, "CFI", "cfi.img",
     "cfi", ProbedMedium::Diskette},
    {"ImageDisk compressed with gzip", &Sources::d720,
     "dsktrans -itype raw -otype imd IN OUT.imd >/dev/null && gzip -c OUT.imd > OUT", nullptr,
     "z.imd.gz", "gzip", ProbedMedium::Diskette},
    {"LDBS", &Sources::d1440, nullptr, "LDBS", "d.ldbs", "ldbs", ProbedMedium::Diskette},
    {"an EWF set of a diskette", &Sources::d1440, kEwf, nullptr, "d.E01", "ewf",
     ProbedMedium::Diskette},
    {"an EWF set of a fixed disk", &Sources::disk, kEwf, nullptr, "disk.E01", "ewf",
     ProbedMedium::FixedDisk},
    {"an EWF set of a diskette in two segments", &Sources::d1440, kEwfSplit, nullptr, "split.E01",
     "ewf", ProbedMedium::Diskette},
    {"an AFF image, which the drive refuses", &Sources::d360,
     "printf 'AFF10\\r\\n\\0' > OUT && truncate -s 65536 OUT", nullptr, "d.aff", "aff",
     ProbedMedium::FixedDisk, true},
    {"a FAT16 superfloppy (ZIP 100)", &Sources::zip100, nullptr, nullptr, "", "raw",
     ProbedMedium::Diskette},
    {"a FAT32 superfloppy (LS-120)", &Sources::ls120, nullptr, nullptr, "", "raw",
     ProbedMedium::Diskette},
};

std::string Make(Sources& sources, const Case& c) {
  const std::string& source = sources.*c.source;
  const std::string out = sources.dir.File(c.name);
  if (c.container != nullptr) {
    for (const Container& container : kContainers) {
      if (std::string_view(container.name) == c.container) {
        return Convert(sources.dir, source, container, c.name);
      }
    }
    ADD_FAILURE() << "no container " << c.container;
  }
  if (c.command == nullptr) return source;
  std::string line = c.command;
  const std::string base = out.substr(0, out.rfind('.'));
  for (auto [word, path] :
       {std::pair{"IN", source}, std::pair{"OUT", out}, std::pair{"BASE", base}}) {
    for (std::size_t at; (at = line.find(word)) != std::string::npos;) {
      line.replace(at, std::string_view(word).size(), Quote(path));
    }
  }
  MustRun(line);
  return out;
}

TEST(FormatTable, ProbeAndDriveAgreeOnFormatAndMedium) {
  Sources sources;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string path = Make(sources, c);
    const ImageProbe probe = pc::host::ProbeImageFile(path);
    ASSERT_NE(probe.format, nullptr) << probe.reason;
    EXPECT_EQ(probe.word(), c.word);
    EXPECT_EQ(probe.medium, c.medium);
    EXPECT_EQ(probe.refused, c.refused);

    const pc::MediaKind kind =
        probe.medium == ProbedMedium::Diskette ? pc::MediaKind::Diskette : pc::MediaKind::FixedDisk;
    pc::HostError error;
    std::unique_ptr<DiskImage> drive = DiskImage::Open(path, kind, std::nullopt, error);
    if (probe.refused) {
      EXPECT_EQ(drive, nullptr);
      EXPECT_NE(error.text.find("not raw sectors; convert it first"), std::string::npos)
          << error.text;
      continue;
    }
    ASSERT_NE(drive, nullptr) << error.text;
    EXPECT_EQ(drive->report_kind(), probe.format->report_kind);
    // The drive serves the disk the file was made from; a diskette has its format's geometry (a
    // dump cut short too).
    const std::string& source = sources.*c.source;
    pc::SectorBuffer first{};
    ASSERT_EQ(drive->Read(0, 1, first), pc::DiskStatus::Success);
    EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.end()),
              testsupport::ReadSector(source, 0));
    if (kind == pc::MediaKind::FixedDisk) {
      // A VHD's maker rounds the disk up to a geometry of its own.
      EXPECT_GE(drive->sector_count(), std::filesystem::file_size(source) / pc::kSectorSize);
    } else if (const pc::layout::DisketteFormat* format =
                   pc::layout::DisketteFormatOfSize(std::filesystem::file_size(source))) {
      EXPECT_EQ(drive->geometry().cylinders, format->cylinders);
      EXPECT_EQ(drive->geometry().heads, format->heads);
      EXPECT_EQ(drive->geometry().sectors, format->sectors_per_track);
    } else {
      // A superfloppy has the geometry its BPB gives.
      const pc::layout::Bpb bpb = pc::layout::ReadBpb(testsupport::ReadSector(source, 0));
      EXPECT_EQ(drive->geometry().heads, bpb.heads);
      EXPECT_EQ(drive->geometry().sectors, bpb.sectors_per_track);
      EXPECT_EQ(drive->sector_count(), std::filesystem::file_size(source) / pc::kSectorSize);
    }
  }
}

// A copy is written by the row its name's suffix chooses, and what that row writes is a file the
// same row claims: the table's writers and probes hold together.
TEST(FormatTable, EachWriterMakesFilesItsOwnRowClaims) {
  Sources sources;
  pc::HostError open_error;
  std::unique_ptr<DiskImage> drive =
      DiskImage::Open(sources.d720, pc::MediaKind::Diskette, std::nullopt, open_error);
  ASSERT_NE(drive, nullptr) << open_error.text;
  int writers = 0;
  for (const ImageFormat* format : pc::host::ImageFormats()) {
    if (format->write == nullptr) continue;
    ++writers;
    ASSERT_FALSE(format->suffixes.empty()) << format->name;
    for (std::string_view suffix : format->suffixes) {
      std::string upper(suffix);
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (const std::string& name : {"copy" + std::string(suffix), "COPY" + upper}) {
        SCOPED_TRACE(name);
        const std::string path = sources.dir.File(name);
        EXPECT_EQ(&pc::host::WriterForName(path), format);
        pc::HostError error;
        ASSERT_TRUE(pc::host::SaveCopy(*drive, path, error).has_value()) << error.text;
        const ImageProbe probe = pc::host::ProbeImageFile(path);
        EXPECT_EQ(probe.format, format) << probe.reason;
        EXPECT_EQ(probe.medium, ProbedMedium::Diskette);
      }
    }
  }
  // gzip, the five diskette containers, and raw sectors.
  EXPECT_EQ(writers, 7);
  EXPECT_EQ(pc::host::WriterForName(sources.dir.File("copy.bin")).word, "raw");
  EXPECT_EQ(pc::host::WriterForName(sources.dir.File("copy.vhd")).word, "raw");
  // An EWF set is evidence, read and never written: a copy named so is raw sectors.
  EXPECT_EQ(pc::host::WriterForName(sources.dir.File("copy.E01")).word, "raw");
}

}  // namespace
}  // namespace formatstest
