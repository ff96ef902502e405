// The record scan of an image file: the sectors it holds, read-only, as the format table told.
#pragma once

#include <string>
#include <string_view>

#include "bootcode/profile.h"
#include "scan-archive/records.h"

namespace scan {

// The records of the image at `path`, of the format scan-archive calls `word` ("raw",
// "fixed-vhd", "imd", "gzip", ...), given as a diskette or a fixed disk. Raw sectors (a raw image,
// the data of a fixed VHD before its footer) are read straight from the file, opened read-only and
// never through a link (a link's target, resolved once, is opened with O_NOFOLLOW: a link planted
// after the check began is not read); a container (ImageDisk, TeleDisk, CopyQM, CFI, gzip) is
// served by the platform's media layer, as the programs' drives serve it. A format the programs
// refuse (`refused`), or an image that cannot be opened, gives its first record, not checked,
// with why. Each record read is given to `inspector` (records.h; none: the built-in catalogue).
//
// With a `profiler`, each record read whose boot code the catalogue does not know (its
// `boot_code` neither a known program nor empty; a sector of track 0 has one only when it bears
// the boot signature) is run through it, the image serving the record's reads read-only and DL
// its BIOS drive: its `behaviour`. Known programs are not run: what they do is known. A record of
// the same bytes as one run before shares its behaviour; past 64 runs an image's other records
// are not run.
RecordScan ScanImageRecords(const std::string& path, std::string_view word, bool refused,
                            bool fixed_disk, const RecordInspector* inspector = nullptr,
                            bootcode::Profiler* profiler = nullptr);

// While one lives, a container decoded (by the record scan, say) is kept for the opens of the
// same file that follow, here and in the children forked meanwhile (the programs' runs): the
// check of an image decodes it once.
class KeptContainers {
 public:
  KeptContainers();
  ~KeptContainers();
  KeptContainers(const KeptContainers&) = delete;
  KeptContainers& operator=(const KeptContainers&) = delete;
};

// The container kept now, its sectors in a sealed memory file for the kept child of the
// programs' runs, which then decodes nothing: `fd` (the caller closes it; -1 when none is kept
// decoded whole) and what the child is to be told of it.
struct HandedContainer {
  int fd = -1;
  std::string what;
};
HandedContainer HandOverContainer();
// In that child, while a KeptContainers lives: the container kept as if decoded there. False
// when `fd` and `what` hold none.
bool TakeContainer(int fd, const std::string& what);

}  // namespace scan
