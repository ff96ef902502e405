// Archive containers of diskettes (ImageDisk, TeleDisk, CopyQM, LDBS, CFI) read and written through
// libdsk, whose rows of the format table are in image_libdsk.cpp; what a gzip-compressed file
// (image_gzip.cpp) holds inside may be one of them too.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/host/media/image_medium.h"
#include "platform/internal_only.h"

namespace pc::host {

// A container format that libdsk serves.
struct ArchiveFormat {
  std::string_view name;    // "ImageDisk", as the user knows it
  const char* libdsk_type;  // libdsk's driver name: "imd"
};

// The most bytes a diskette container may have: a 2.88M diskette stored uncompressed, with room
// for its headers and comments, is well under this.
inline constexpr std::uint64_t kMaxArchiveBytes = 16 * 1024 * 1024;

// The container whose header starts `file` (its whole content), or null. CFI has no header of its
// own: it is recognised when the whole file walks as a CFI track sequence of a PC diskette.
const ArchiveFormat* RecogniseArchive(std::span<const std::uint8_t> file);

// Decodes the whole container (in a child process, bounded in time and memory, since libdsk is
// handed bytes from outside; an ImageDisk file of the common shape in this process, image_imd.h,
// since a walk of it is bounded by the file) into a diskette served from memory. Recorded read
// errors are kept: a CRC error reads with 10h, a missing sector with 04h; a deleted-data sector
// reads as its data with 00h, as the PC BIOS's read command (which does not skip deleted data)
// gives it. Writes are refused as to a write-protected diskette. A format that is not a PC
// diskette's is refused, naming what it holds.
std::unique_ptr<ImageMedium> DecodeArchive(const std::string& path,
                                           std::span<const std::uint8_t> file,
                                           const ArchiveFormat& format, HostError& error);
// The same, always through libdsk: DecodeArchive reads ImageDisk files of the common shape in this
// process (image_imd.h), and this is what that reading must agree with.
std::unique_ptr<ImageMedium> DecodeArchiveWithLibdsk(const std::string& path,
                                                     std::span<const std::uint8_t> file,
                                                     const ArchiveFormat& format, HostError& error);

}  // namespace pc::host
