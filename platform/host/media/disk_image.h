// A drive's medium opened from a host image file or block device through the image back ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/devices/disk_medium.h"
#include "platform/api/exit_codes.h"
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
  static std::unique_ptr<DiskImage> Open(const std::string& path, MediaKind kind,
                                         const std::optional<Geometry>& chs, HostError& error);

  // What kind of medium a run's report calls it: "file", "block-device", "fixed-vhd", or the
  // word of the image format that serves it.
  virtual std::string_view report_kind() const { return "file"; }
  // Which medium the drive holds: 0 for the one it was opened with, one more at each change of
  // diskette it saw, so that a write is matched with what was found on that diskette only.
  virtual std::uint32_t medium_number() const { return 0; }
};

// The program lets the world move (it waits for a key, or pauses): a diskette may be changed, or
// another program write an image, meanwhile. A medium keeps the sectors it read only until then.
void ForgetDiskReads();

}  // namespace pc::host
