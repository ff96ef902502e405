// Archive containers of diskettes (ImageDisk, TeleDisk, CopyQM, CFI) read and written through
// libdsk, and gzip-compressed images through zlib. Their rows of the probe table are in
// image_libdsk.cpp and image_gzip.cpp; this is what the copies (image_overlay.cpp) also use.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/host/media/disk_image.h"
#include "platform/internal_only.h"
#include "platform/host/media/image_format.h"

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
// handed bytes from outside) into a diskette served from memory. Recorded read errors are kept:
// a CRC error reads with 10h, a missing sector with 04h; a deleted-data sector reads as its data
// with 00h, as the PC BIOS's read command (which does not skip deleted data) gives it. Writes are
// refused as to a write-protected diskette. A format that is not a PC diskette's is refused,
// naming what it holds.
std::unique_ptr<ImageMedium> DecodeArchive(const std::string& path,
                                           std::span<const std::uint8_t> file,
                                           const ArchiveFormat& format, HostError& error);

// The container format that a file name's extension asks for (".imd", ".td0", ".cqm" or ".qm",
// ".cfi"; any case), or null.
const ArchiveFormat* ArchiveFormatForName(std::string_view path);

// Writes `data` (whole sectors in LBA order of `geometry`) as a `format` container to `path`,
// which must exist (it is truncated). False with one line in `error` on failure.
bool WriteArchive(const std::string& path, const ArchiveFormat& format, const Geometry& geometry,
                  std::span<const std::uint8_t> data, std::string& error);

// Compresses what is written to it as one gzip member into the file open on `fd`.
class GzipWriter {
 public:
  explicit GzipWriter(int fd);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  // False with one line in error() when the data cannot be compressed or written.
  bool Write(std::span<const std::uint8_t> data);
  bool Finish();
  const std::string& error() const { return error_; }

 private:
  bool Pump(int flush);
  struct Stream;
  int fd_;
  std::unique_ptr<Stream> stream_;
  std::string error_;
};

}  // namespace pc::host
