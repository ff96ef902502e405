// A drive's medium opened from a host image file or block device through the image back ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/api/exit_codes.h"
#include "platform/devices/disk_medium.h"
#include "platform/devices/run_events.h"
#include "platform/internal_only.h"

namespace pc::host {

using pc::Geometry;
using pc::MediaKind;

// A medium served from a host file or device through the image back ends (image_format.h).
class DiskImage : public DiskMedium {
 public:
  // Opens `path` for reading only (it is reopened for writing at the first write). A diskette's
  // geometry comes from `chs` (its format given by hand) when given, else from the image size (or
  // a sane BPB); a fixed disk's from `chs` when given, else
  // from the partition table's end C/H/S, else 16 heads and 63 sectors. On failure returns null
  // and in `error` the exit code and one line of text (without the program name), e.g.
  // "disk.img: No such file".
  // What the run must hear of later (a disk changed under the program, a failed flush) goes to
  // `events`, or to stderr at once without them.
  static std::unique_ptr<DiskImage> Open(const std::string& path, MediaKind kind,
                                         const std::optional<Geometry>& chs, HostError& error,
                                         RunEvents* events = nullptr);

  // The MD5 its container stores of the media (an EWF set's), in lower-case hexadecimal; empty
  // when there is none. scan-archive sets it beside the MD5 of the sectors it read.
  virtual std::string stored_md5() const { return {}; }
};

// On: each container decoded whole from now on (gzip, the diskette containers) is kept, the last
// one only, for the opens of the same file that follow (its device, inode, size, modification
// and change times unchanged) in this process and the children it forks then: a check that opens
// it several times decodes it once; the loop devices attached are looked up once too (for the
// refusal of a mounted image). Off, as the programs run: every open decodes and looks. Each call
// forgets what was kept.
void KeepDecodedMedia(bool keep);

// The medium kept now (KeepDecodedMedia), copied into a sealed memory file for another process
// of this program that opens the same file (scan-archive's kept child of the programs' runs):
// `fd` (the caller closes it, -1 when nothing decoded whole is kept or the file cannot be made)
// and `what`, which tells the taker which file's it is and how it reads.
struct HandedMedium {
  int fd = -1;
  std::string what;
};
HandedMedium HandOverKeptMedium();
// In the process that is handed it, while keeping is on: kept as if it had decoded it here, for
// the opens of the same file, unchanged since, that follow. False, and nothing kept, when `fd`
// and `what` do not describe a medium.
bool TakeHandedMedium(int fd, const std::string& what);

}  // namespace pc::host
