// Containers decoded whole into memory (gzip, the diskette containers of libdsk), kept for the
// next open of the same file in this process when the process asks for that: a check that opens
// one container several times (scan-archive's record scan, then each program's run in the child
// that inherits this memory) decodes it once.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/internal_only.h"

namespace pc::host {

class ImageMedium;
struct ImageFormat;

// KeepDecodedMedia (disk_image.h) turns keeping on and off.

// The kept medium of the file opened as `st`, claimed by `format`, as a medium of its own; null
// when none is kept for it.
std::unique_ptr<ImageMedium> KeptMedium(const struct stat& st, const ImageFormat& format);

// `medium`, just opened from the file of `st` by `format`, kept when it was decoded whole and
// keeping is on; returns what serves this open.
std::unique_ptr<ImageMedium> KeepMedium(const struct stat& st, const ImageFormat& format,
                                        std::unique_ptr<ImageMedium> medium);

// The bytes the file of `st` inflated to whole (a gzip image), kept while keeping is on: the probe
// that tells what the file holds and the opens that serve it inflate it once. Null when none are
// kept for it.
std::shared_ptr<const std::vector<std::uint8_t>> KeptBytes(const struct stat& st);
void KeepBytes(const struct stat& st, std::shared_ptr<const std::vector<std::uint8_t>> bytes);

}  // namespace pc::host
