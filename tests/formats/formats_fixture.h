// Shared pieces of the format tests: the containers made by the real tools, marked diskettes,
// and a small ImageDisk writer for damaged and non-PC diskettes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/host/media/disk_image.h"
#include "tests/support/images.h"

namespace formatstest {

struct Container {
  const char* name;       // for test names
  const char* extension;  // of a file of this kind
  const char* dsktrans;   // dsktrans's type, or null for gzip / raw
  bool advanced = false;  // TeleDisk with advanced compression (CompressTeleDisk)
};
// What the programs are given: every container dsktrans makes, and gzip (last).
inline constexpr Container kContainers[] = {{"ImageDisk", "imd", "imd"},
                                            {"TeleDisk", "td0", "tele"},
                                            {"TeleDiskAdvanced", "td0", "tele", true},
                                            {"CopyQM", "cqm", "qm"},
                                            {"CFI", "cfi", "cfi"},
                                            {"LDBS", "ldbs", "ldbs"},
                                            {"Gzip", "img.gz", nullptr}};
// What a copy may be saved as: those, and raw.
inline constexpr Container kCopyContainers[] = {
    {"ImageDisk", "imd", "imd"}, {"TeleDisk", "td0", "tele"}, {"CopyQM", "cqm", "qm"},
    {"CFI", "cfi", "cfi"},       {"Gzip", "img.gz", nullptr}, {"Raw", "img", nullptr},
    {"LDBS", "ldbs", "ldbs"}};

// A sector whose bytes tell `n`, so that a read shows where it came from.
std::vector<std::uint8_t> Marked(std::uint64_t n);

// A mkfs.fat diskette of `kb` whose sectors after the boot sector are all marked.
std::string MarkedDiskette(const testsupport::TempDir& dir, const std::string& name, unsigned kb);

// `raw` converted into `container` as dir/name (dsktrans, or gzip).
std::string Convert(const testsupport::TempDir& dir, const std::string& raw, const Container& c,
                    const std::string& name);
// `file` of `container` converted back to a raw image (dsktrans, or gunzip); its path.
std::string ConvertBack(const testsupport::TempDir& dir, const std::string& file,
                        const Container& c);

// `td0`, a TeleDisk file stored plainly, with everything after its 12-byte header compressed as
// TeleDisk's advanced compression does (LZSS and adaptive Huffman codes, here every byte a
// literal, which the format allows), and the header's signature made "td" and its CRC rewritten.
// No tool here writes that form (libdsk only reads it).
std::vector<std::uint8_t> CompressTeleDisk(std::span<const std::uint8_t> td0);

// ImageDisk sector records (the format's own numbers), and a sector left out of its track.
enum class ImdType : std::uint8_t {
  kUnavailable = 0,
  kNormal = 1,
  kCompressed = 2,
  kDeleted = 3,
  kDataError = 5,
  kDeletedDataError = 7,
  kAbsent = 0xFF,
};
struct ImdSector {
  unsigned cylinder, head, sector;
  ImdType type;
};
// Writes `raw` (of `geometry`, 512-byte sectors 1..n) as an ImageDisk file, every sector stored
// plainly except those in `marks`.
void WriteImageDisk(const std::string& path, const std::string& raw,
                    const pc::host::Geometry& geometry, const std::vector<ImdSector>& marks);

// A diskette of any layout as ImageDisk, sectors filled with their number.
struct ImdLayout {
  unsigned cylinders, heads, sectors;
  unsigned first_sector;  // sectors numbered from here
  unsigned sector_size;
  struct Track {
    unsigned cylinder, head, sector_size;  // one track of another sector size
  };
  std::vector<Track> other_tracks;
};
void WriteImageDiskLayout(const std::string& path, const ImdLayout& layout);

}  // namespace formatstest
