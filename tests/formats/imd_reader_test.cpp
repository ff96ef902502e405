// The ImageDisk reader of this process against libdsk's decoding: for each file, made by dsktrans
// from a diskette of every PC size or written here in the shapes a reader can get wrong, both give
// the same geometry, the same bytes and the same status sector by sector, or both refuse it alike;
// and the files of the common shape are read here, not handed to libdsk.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/host/media/image_archive.h"
#include "platform/host/media/image_imd.h"
#include "platform/layout/diskette_formats.h"
#include "tests/formats/formats_fixture.h"
#include "tests/support/images.h"

namespace formatstest {
namespace {

using pc::DiskStatus;
using pc::Geometry;
using testsupport::TempDir;

constexpr std::size_t kSector = pc::kSectorSize;
constexpr std::uint64_t kMostSectors =
    std::uint64_t{pc::host::kImdMaxCylinders} * pc::host::kImdMaxHeads * pc::host::kImdMaxSectors;

// The geometry the reader of this process gives `file`, or nothing when it leaves it to libdsk.
std::optional<Geometry> ReadHere(const std::vector<std::uint8_t>& file) {
  std::vector<std::uint8_t> status(kMostSectors), data(kMostSectors * kSector);
  return pc::host::ReadImageDisk(file, status, data);
}

// What a drive is served: the geometry and, per sector, its status and the buffer after a read of
// it alone (filled beforehand, so that a read that leaves it shows); or the refusal.
struct Served {
  std::string refusal;
  std::optional<Geometry> geometry;
  std::vector<DiskStatus> status;
  std::vector<std::uint8_t> bytes;
};

Served Serve(const std::vector<std::uint8_t>& file, bool libdsk_only) {
  const pc::host::ArchiveFormat* format = pc::host::RecogniseArchive(file);
  EXPECT_NE(format, nullptr);
  Served served;
  if (format == nullptr) return served;
  pc::HostError error;
  auto medium = libdsk_only ? pc::host::DecodeArchiveWithLibdsk("disk.imd", file, *format, error)
                            : pc::host::DecodeArchive("disk.imd", file, *format, error);
  if (medium == nullptr) {
    served.refusal = error.text;
    return served;
  }
  served.geometry = medium->container_geometry();
  const std::uint64_t sectors = medium->data_bytes() / kSector;
  for (std::uint64_t lba = 0; lba < sectors; ++lba) {
    std::vector<std::uint8_t> sector(kSector, 0xEE);
    served.status.push_back(medium->Read(lba, 1, sector));
    served.bytes.insert(served.bytes.end(), sector.begin(), sector.end());
  }
  return served;
}

void ExpectSameAsLibdsk(const std::vector<std::uint8_t>& file) {
  const Served ours = Serve(file, false), theirs = Serve(file, true);
  EXPECT_EQ(ours.refusal, theirs.refusal);
  ASSERT_EQ(ours.geometry.has_value(), theirs.geometry.has_value());
  if (ours.geometry) {
    EXPECT_EQ(ours.geometry->cylinders, theirs.geometry->cylinders);
    EXPECT_EQ(ours.geometry->heads, theirs.geometry->heads);
    EXPECT_EQ(ours.geometry->sectors, theirs.geometry->sectors);
  }
  ASSERT_EQ(ours.status.size(), theirs.status.size());
  for (std::size_t i = 0; i < ours.status.size(); ++i) {
    EXPECT_EQ(ours.status[i], theirs.status[i]) << "sector " << i;
    EXPECT_TRUE(std::equal(ours.bytes.begin() + static_cast<std::ptrdiff_t>(i * kSector),
                           ours.bytes.begin() + static_cast<std::ptrdiff_t>((i + 1) * kSector),
                           theirs.bytes.begin() + static_cast<std::ptrdiff_t>(i * kSector)))
        << "sector " << i;
  }
}

// dsktrans's ImageDisk file of a mkfs.fat diskette of every PC size.
TEST(ImageDiskReader, ReadsWhatDsktransWritesOfEveryPcSizeAsLibdskDoes) {
  TempDir dir;
  for (const pc::layout::DisketteFormat& f : pc::layout::kDisketteFormats) {
    SCOPED_TRACE(std::to_string(f.kilobytes) + " KB");
    const std::string name = std::to_string(f.kilobytes);
    const std::string raw = MarkedDiskette(dir, name + ".img", f.kilobytes);
    const std::vector<std::uint8_t> file =
        testsupport::ReadFile(Convert(dir, raw, kContainers[0], name + ".imd"));
    const std::optional<Geometry> here = ReadHere(file);
    ASSERT_TRUE(here.has_value());
    EXPECT_EQ(here->total() * kSector, testsupport::ReadFile(raw).size());
    ExpectSameAsLibdsk(file);
  }
}

// ---------------------------------------------------------------------------------------------
// Files written here, track by track.

constexpr std::uint8_t kMfm250 = 5;

struct TrackPlan {
  std::uint8_t mode = kMfm250;
  std::uint8_t cylinder = 0, head = 0;  // head: with its map flags
  std::uint8_t size_code = 2;
  std::vector<std::uint8_t> numbers;
  std::vector<std::uint8_t> cylinder_map, head_map;
  std::vector<std::uint8_t> types;  // per sector: 0-8, and more for no record
};

// A sector whose bytes tell its place.
std::vector<std::uint8_t> SectorBytes(unsigned c, unsigned h, unsigned s, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(c * 7 + h * 3 + s + i);
  return out;
}

// A file of `tracks`; the first sector of the first track holds `boot` when it is given.
std::vector<std::uint8_t> Build(const std::vector<TrackPlan>& tracks, bool end_comment = true,
                                const std::vector<std::uint8_t>& boot = {}) {
  const std::string header = "IMD 1.18: 02/01/2027 00:00:00\r\nwritten by the reader's tests";
  std::vector<std::uint8_t> out(header.begin(), header.end());
  if (end_comment) out.push_back(0x1A);
  for (const TrackPlan& t : tracks) {
    out.insert(out.end(), {t.mode, t.cylinder, t.head, static_cast<std::uint8_t>(t.numbers.size()),
                           t.size_code});
    out.insert(out.end(), t.numbers.begin(), t.numbers.end());
    out.insert(out.end(), t.cylinder_map.begin(), t.cylinder_map.end());
    out.insert(out.end(), t.head_map.begin(), t.head_map.end());
    const std::size_t size = std::size_t{128} << (t.size_code & 7);
    for (std::size_t i = 0; i < t.numbers.size(); ++i) {
      const std::uint8_t type = i < t.types.size() ? t.types[i] : 1;
      const bool first = &t == &tracks.front() && t.numbers[i] == 1 && boot.size() == size;
      const std::vector<std::uint8_t> data =
          first ? boot : SectorBytes(t.cylinder, t.head, t.numbers[i], size);
      out.push_back(type);
      if (type % 2 == 1 && type <= 7) out.insert(out.end(), data.begin(), data.end());
      if (type % 2 == 0 && type >= 2 && type <= 8) out.push_back(data[0]);
    }
  }
  return out;
}

// A diskette of `cylinders` x `heads` tracks of sectors 1..spt, each track then changed by `edit`.
std::vector<TrackPlan> Plain(unsigned cylinders, unsigned heads, unsigned spt,
                             const std::function<void(TrackPlan&)>& edit = nullptr) {
  std::vector<TrackPlan> tracks;
  for (unsigned c = 0; c < cylinders; ++c) {
    for (unsigned h = 0; h < heads; ++h) {
      TrackPlan t;
      t.cylinder = static_cast<std::uint8_t>(c);
      t.head = static_cast<std::uint8_t>(h);
      for (unsigned s = 1; s <= spt; ++s) t.numbers.push_back(static_cast<std::uint8_t>(s));
      if (edit) edit(t);
      tracks.push_back(t);
    }
  }
  return tracks;
}

// The boot sector mkfs.fat writes on a diskette of `kb`.
std::vector<std::uint8_t> BootSectorOf(unsigned kb) {
  TempDir dir;
  return testsupport::ReadSector(testsupport::MakeDiskette(dir, "boot.img", kb), 0);
}

struct WrittenCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> file;
  bool read_here;  // the reader of this process serves it (else libdsk does, or refuses it)
};
void PrintTo(const WrittenCase& c, std::ostream* os) {
  *os << c.name;
}

class WrittenImageDisk : public testing::TestWithParam<WrittenCase> {};

TEST_P(WrittenImageDisk, IsServedAsLibdskServesIt) {
  const std::vector<std::uint8_t> file = GetParam().file();
  EXPECT_EQ(ReadHere(file).has_value(), GetParam().read_here);
  ExpectSameAsLibdsk(file);
}

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> file, std::size_t less) {
  file.resize(file.size() - less);
  return file;
}

const WrittenCase kWrittenCases[] = {
    {"Plain360K", [] { return Build(Plain(40, 2, 9)); }, true},
    {"OneSided", [] { return Build(Plain(40, 1, 8)); }, true},
    {"Plain1440K", [] { return Build(Plain(80, 2, 18, [](TrackPlan& t) { t.mode = 3; })); }, true},
    {"Mode300Kbps", [] { return Build(Plain(80, 2, 15, [](TrackPlan& t) { t.mode = 4; })); }, true},
    {"Diskette1440KAt250Kbps", [] { return Build(Plain(80, 2, 18)); }, true},
    {"BootSectorOf1440KAt250Kbps", [] { return Build(Plain(80, 2, 18), true, BootSectorOf(1440)); },
     true},
    {"BootSectorOf360KAt500Kbps",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.mode = 3; }), true, BootSectorOf(360));
     },
     true},
    {"ModesMixed",
     [] {
       return Build(Plain(80, 2, 15, [](TrackPlan& t) {
         t.mode = static_cast<std::uint8_t>(3 + (t.cylinder + t.head) % 3);
       }));
     },
     false},
    {"EveryRecordType",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         if (t.cylinder == 3) t.types = {0, 1, 2, 3, 4, 5, 6, 7, 8};
       }));
     },
     true},
    {"AllCompressed",
     [] { return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.types.assign(9, 2); })); }, true},
    {"LastSectorUnavailableEverywhere",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.types = {1, 1, 1, 1, 1, 1, 1, 1, 0}; }));
     },
     true},
    {"InterleavedNumbers",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.numbers = {1, 6, 2, 7, 3, 8, 4, 9, 5}; }));
     },
     true},
    {"SectorLeftOut",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         if (t.cylinder == 5 && t.head == 1) t.numbers = {1, 2, 3, 5, 6, 7, 8, 9};
       }));
     },
     true},
    {"ShorterTrack",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         if (t.cylinder == 7) t.numbers.pop_back();
       }));
     },
     true},
    {"LongerTrackLater",
     [] {
       return Build(Plain(40, 2, 8, [](TrackPlan& t) {
         if (t.cylinder == 30) t.numbers.push_back(9);
       }));
     },
     true},
    {"OneTrack", [] { return Build(Plain(1, 1, 9)); }, true},
    {"EveryRecordUnavailable",
     [] { return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.types.assign(9, 0); })); }, true},
    {"FmMode", [] { return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.mode = 2; })); }, false},
    {"CylinderMap",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         t.head |= 0x80;
         t.cylinder_map.assign(9, t.cylinder);
       }));
     },
     false},
    {"HeadMap",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         t.head_map.assign(9, t.head);
         t.head |= 0x40;
       }));
     },
     false},
    {"Sectors256", [] { return Build(Plain(40, 2, 16, [](TrackPlan& t) { t.size_code = 1; })); },
     false},
    {"OneTrack1024",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         if (t.cylinder == 2) t.size_code = 3;
       }));
     },
     false},
    {"NumberedFrom0", [] { return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.numbers[8] = 0; })); },
     false},
    {"NumberedFrom2",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         for (auto& n : t.numbers) ++n;
       }));
     },
     false},
    {"NumberTwice", [] { return Build(Plain(40, 2, 9, [](TrackPlan& t) { t.numbers[8] = 1; })); },
     false},
    {"TooManySectors", [] { return Build(Plain(2, 2, 64)); }, false},
    {"CountTooLarge",
     [] {
       std::vector<std::uint8_t> file = Build(Plain(40, 2, 9));
       file[file.size() - 9 * 513 - 9 - 2] = 200;  // the last track's count
       return file;
     },
     false},
    {"CutShort", [] { return Cut(Build(Plain(40, 2, 9)), 100); }, false},
    {"CutInATrackHeader", [] { return Cut(Build(Plain(40, 2, 9)), 9 * 513 + 9 + 2); }, false},
    {"NoCommentEnd", [] { return Build(Plain(40, 2, 9), false); }, false},
    {"NoTracks", [] { return Build({}); }, false},
    {"UnknownRecordType",
     [] {
       return Build(Plain(40, 2, 9, [](TrackPlan& t) {
         if (t.cylinder == 39 && t.head == 1) t.types = {1, 1, 1, 1, 1, 1, 1, 1, 9};
       }));
     },
     false},
    {"TracksOutOfOrder",
     [] {
       std::vector<TrackPlan> tracks = Plain(40, 2, 9);
       std::swap(tracks[10], tracks[11]);
       return Build(tracks);
     },
     false},
    {"TrackTwice",
     [] {
       std::vector<TrackPlan> tracks = Plain(40, 2, 9);
       tracks[11] = tracks[10];
       return Build(tracks);
     },
     false},
    {"ByteAfterTheLastTrack",
     [] {
       std::vector<std::uint8_t> file = Build(Plain(40, 2, 9));
       file.push_back(5);
       return file;
     },
     false},
    {"MoreCylindersThanADiskette", [] { return Build(Plain(101, 2, 9)); }, false},
};

INSTANTIATE_TEST_SUITE_P(Shapes, WrittenImageDisk, testing::ValuesIn(kWrittenCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace formatstest
