// ImageDisk files of the common shape read in this process (image_imd.h).
#include "platform/host/media/image_imd.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <vector>

namespace pc::host {
namespace {

// The file: an ASCII header and comment ended by 1Ah, then the tracks. A track: its mode (data
// rate and recording), cylinder, head (80h: a cylinder map follows the numbering map, 40h: a head
// map), the count of its sectors and their size code (128 << code), the numbering map (a sector
// number each), then a data record per sector: a type byte, then the sector stored plainly, one
// fill byte, or nothing.
constexpr std::uint8_t kCommentEnd = 0x1A;
constexpr std::size_t kTrackHeaderBytes = 5;
constexpr std::size_t kTrackMode = 0;
constexpr std::size_t kTrackCylinder = 1;
constexpr std::size_t kTrackHead = 2;
constexpr std::size_t kTrackCount = 3;
constexpr std::size_t kTrackSizeCode = 4;
// The modes of MFM recording at 500, 300 and 250 kbps, the only ones of PC diskettes served here.
constexpr std::uint8_t kFirstMfmMode = 3;
constexpr std::uint8_t kLastMfmMode = 5;
constexpr std::uint8_t kSizeCode512 = 2;
constexpr std::size_t kSector = 512;

enum Record : std::uint8_t {
  kUnavailable = 0,
  kNormal = 1,
  kCompressed = 2,
  kDeleted = 3,
  kDeletedCompressed = 4,
  kDataError = 5,
  kDataErrorCompressed = 6,
  kDeletedDataError = 7,
  kDeletedDataErrorCompressed = 8,
};

// Where the records of one track lie in the file.
struct Track {
  std::size_t numbers_at = 0;  // its numbering map
  std::size_t records_at = 0;  // its first data record
  std::uint32_t count = 0;
};

constexpr std::size_t kMaxTracks = std::size_t{kImdMaxCylinders} * kImdMaxHeads;

// The bytes a record of `type` stores after its type byte; false for a type of no record.
bool StoredBytes(std::uint8_t type, std::size_t& bytes) {
  switch (type) {
    case kUnavailable:
      bytes = 0;
      return true;
    case kNormal:
    case kDeleted:
    case kDataError:
    case kDeletedDataError:
      bytes = kSector;
      return true;
    case kCompressed:
    case kDeletedCompressed:
    case kDataErrorCompressed:
    case kDeletedDataErrorCompressed:
      bytes = 1;
      return true;
    default:
      return false;
  }
}

// The BIOS status a read of a sector recorded as `type` ends with, as libdsk's reads map it.
DiskStatus StatusOf(std::uint8_t type) {
  switch (type) {
    case kUnavailable:
      return DiskStatus::SectorNotFound;
    case kDataError:
    case kDataErrorCompressed:
    case kDeletedDataError:
    case kDeletedDataErrorCompressed:
      return DiskStatus::CrcError;
    default:
      return DiskStatus::Success;
  }
}

// Walks the tracks of `file` after the comment, checking every length against the file and every
// number against a PC diskette; false for a file of another shape.
bool WalkTracks(std::span<const std::uint8_t> file, std::vector<Track>& tracks, Geometry& g) {
  const auto end_of_comment = std::find(file.begin(), file.end(), kCommentEnd);
  if (end_of_comment == file.end()) return false;
  std::size_t at = static_cast<std::size_t>(end_of_comment - file.begin()) + 1;
  std::uint32_t heads = 0, highest = 0, lowest = kImdMaxSectors + 1;
  // libdsk reads at the data rate of the first track and finds no sector on a track of another.
  std::optional<std::uint8_t> mode;
  while (at < file.size()) {
    if (tracks.size() == kMaxTracks || file.size() - at < kTrackHeaderBytes) return false;
    const std::span<const std::uint8_t> header = file.subspan(at, kTrackHeaderBytes);
    const std::uint32_t cylinder = header[kTrackCylinder], head = header[kTrackHead];
    const std::uint32_t count = header[kTrackCount];
    if (header[kTrackMode] < kFirstMfmMode || header[kTrackMode] > kLastMfmMode ||
        header[kTrackSizeCode] != kSizeCode512 || count == 0 || count > kImdMaxSectors ||
        head >= kImdMaxHeads || (mode && header[kTrackMode] != *mode)) {
      return false;
    }
    mode = header[kTrackMode];
    // One head or two is told by the second track; each track must then be the next in order.
    if (tracks.size() == 1) heads = head == 1 ? 2 : 1;
    const std::size_t index = tracks.size();
    const std::uint32_t want_cylinder = heads == 0 ? 0 : static_cast<std::uint32_t>(index / heads);
    const std::uint32_t want_head = heads == 0 ? 0 : static_cast<std::uint32_t>(index % heads);
    if (cylinder != want_cylinder || head != want_head) return false;
    at += kTrackHeaderBytes;
    if (file.size() - at < count) return false;
    Track track{at, at + count, count};
    std::array<bool, kImdMaxSectors + 1> seen{};
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint8_t number = file[at + i];
      if (number < 1 || number > kImdMaxSectors || seen[number]) return false;
      seen[number] = true;
      highest = std::max<std::uint32_t>(highest, number);
      lowest = std::min<std::uint32_t>(lowest, number);
    }
    at += count;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t bytes = 0;
      if (at == file.size() || !StoredBytes(file[at], bytes) || file.size() - at - 1 < bytes) {
        return false;
      }
      at += 1 + bytes;
    }
    tracks.push_back(track);
  }
  if (tracks.empty() || lowest != 1) return false;
  if (heads == 0) heads = 1;
  if (tracks.size() % heads != 0) return false;
  g = Geometry{static_cast<std::uint32_t>(tracks.size() / heads), heads, highest};
  return g.cylinders <= kImdMaxCylinders;
}

}  // namespace

std::optional<Geometry> ReadImageDisk(std::span<const std::uint8_t> file,
                                      std::span<std::uint8_t> status,
                                      std::span<std::uint8_t> data) {
  std::vector<Track> tracks;
  tracks.reserve(kMaxTracks);
  Geometry g;
  if (!WalkTracks(file, tracks, g) || status.size() < g.total() ||
      data.size() / kSector < g.total()) {
    return std::nullopt;
  }
  // Every length was checked by the walk.
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    const Track& track = tracks[t];
    const std::uint64_t first = std::uint64_t{t} * g.sectors;
    std::array<bool, kImdMaxSectors + 1> present{};
    std::size_t at = track.records_at;
    for (std::uint32_t i = 0; i < track.count; ++i) {
      const std::uint32_t number = file[track.numbers_at + i];
      const std::uint64_t lba = first + number - 1;
      const std::uint8_t type = file[at];
      std::size_t bytes = 0;
      StoredBytes(type, bytes);
      const auto out = data.begin() + static_cast<std::ptrdiff_t>(lba * kSector);
      const auto stored = file.subspan(at + 1, bytes);
      // Sectors of zeros are left as they are: untouched, the pages of a memory file cost
      // nothing, and most of a freshly formatted diskette is zeros.
      if (std::any_of(stored.begin(), stored.end(), [](std::uint8_t b) { return b != 0; })) {
        if (bytes == kSector) {
          std::copy(stored.begin(), stored.end(), out);
        } else {
          std::fill_n(out, kSector, stored[0]);
        }
      }
      status[lba] = static_cast<std::uint8_t>(StatusOf(type));
      present[number] = true;
      at += 1 + bytes;
    }
    for (std::uint32_t s = 1; s <= g.sectors; ++s) {
      if (!present[s])
        status[first + s - 1] = static_cast<std::uint8_t>(DiskStatus::SectorNotFound);
    }
  }
  return g;
}

}  // namespace pc::host
