// A drive as the running program reaches it: every write recorded with the sector's SHA-256
// before and after, and under --read-only every write answered as by a write-protected disk
// without reaching the image at all.
#pragma once

#include <memory>
#include <string>

#include "platform/host/media/disk_image.h"
#include "platform/internal_only.h"
#include "platform/run/run_record.h"

namespace pc::host {

// Wraps `image` (BIOS drive `bios_drive`). `record` must outlive the result.
std::unique_ptr<DiskImage> RecordedDisk(std::unique_ptr<DiskImage> image, std::uint8_t bios_drive,
                                        bool read_only, RunRecord& record);

// The report's word for what kind of medium `image` is ("block-device", "fixed-vhd", "file"...),
// as the image format that serves it names it.
std::string MediumKind(const DiskMedium& image);

}  // namespace pc::host
