// The record scan of an image file: the sectors it holds, read-only, as the probe told them.
#pragma once

#include <string>
#include <vector>

#include "scan-archive/records.h"

namespace scan {

// Whether the record scan reads images of this format itself: raw sectors ("raw", and the data
// of a "fixed-vhd" before its footer). A container is served by the platform's media layer,
// which the record scan does not reach yet.
bool RecordScanReads(const std::string& format);

// The records of the image at `path` in `format`, given as a diskette or a fixed disk. The file is
// opened read-only and never through a link (a link's target, resolved once, is opened with
// O_NOFOLLOW): a link planted after the check began is not read. An image that cannot be
// opened or is not read gives its first record, not checked, with why.
RecordScan ScanImageRecords(const std::string& path, const std::string& format, bool fixed_disk);

}  // namespace scan
