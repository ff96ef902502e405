// Image back ends: the rows of the format table (image_format.h) serve their files' sectors over
// the host file layer through this.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/api/bios.h"
#include "platform/host/media/disk_image.h"
#include "platform/host/media/host_file.h"
#include "platform/host/media/image_format.h"
#include "platform/internal_only.h"

namespace pc::host {

// The disk data a back end serves, numbered from sector 0. The drive's geometry is worked out
// above it, from data_bytes() and the disk's first sector.
class ImageMedium {
 public:
  virtual ~ImageMedium() = default;
  // Bytes of disk data: whole sectors are served, and a diskette's format is judged by it.
  virtual std::uint64_t data_bytes() const = 0;
  // Sector numbers and counts are checked against data_bytes() and buffers are whole sectors
  // before these are called.
  virtual DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) = 0;
  virtual DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                           std::span<const std::uint8_t> in) = 0;
  // What the medium itself holds, past any cache the host keeps (to judge a write whose flush
  // failed); by default a plain Read.
  virtual DiskStatus ReadFromMedium(std::uint64_t lba, std::uint32_t count,
                                    std::span<std::uint8_t> out) {
    return Read(lba, count, out);
  }
  // The host's line on the last write that was refused or failed (a mount, a failed flush), once;
  // empty when it has none.
  virtual std::string TakeWriteNote() { return {}; }
  // The host's line on the medium itself, once: a stored digest its data do not match, a reader
  // that stopped. Asked when the medium is served and after a read that failed; empty for none.
  virtual std::string TakeNote() { return {}; }
  // The geometry a diskette container records for its diskette (then the drive has it, and the
  // container is refused as a fixed disk); null for media that are plain sectors.
  virtual std::optional<Geometry> container_geometry() const { return std::nullopt; }
  // What the container is, for messages ("ImageDisk (libdsk imd)"); empty for plain sectors.
  virtual std::string container_name() const { return {}; }
  // The MD5 the container stores of its media (an EWF set's), in lower-case hexadecimal; empty
  // when it stores none.
  virtual std::string stored_md5() const { return {}; }
  // Decoded whole when it was opened, into data of this process that no later change of the file
  // reaches and no write changes, and with no notes to tell: one such medium may serve every
  // open of the same file (decoded_media.h).
  virtual bool decoded_whole() const { return false; }
  // Where a medium decoded whole into a sealed memory file serves from: the file (the medium's
  // own descriptor, open while it lives), its size, and the offsets of the sectors and of a byte
  // of status per sector in it. Another process of this program may be handed it rather than a
  // copy (decoded_media.h); fd -1 for media that have none.
  struct SealedSectors {
    int fd = -1;
    std::uint64_t bytes = 0;
    std::uint64_t data_at = 0;
    std::uint64_t status_at = 0;
  };
  virtual SealedSectors sealed_sectors() const { return {}; }
};

// The data of `file` from byte 0, `data_bytes` long, served as they lie (a raw image, a device,
// the data part of a fixed VHD).
std::unique_ptr<ImageMedium> ServeRawSectors(std::unique_ptr<HostFile> file,
                                             std::uint64_t data_bytes);

// The hint for a container that is not raw sectors: "PATH: WHAT, not raw sectors; convert it
// first with `qemu-img convert -O raw PATH OUT.img`".
std::string ConvertHint(const std::string& path, std::string_view what);

// True when `text` lies in `bytes` at `at` (a signature, a cookie).
inline bool HasBytes(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return at <= bytes.size() && text.size() <= bytes.size() - at &&
         std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char t, std::uint8_t b) { return static_cast<std::uint8_t>(t) == b; });
}

// What a probe sees of an open file whose first bytes are `head`: the rest is read from `file`,
// which must outlive it.
ProbeInput InputOf(const HostFile& file, std::span<const std::uint8_t> head);

// ---------------------------------------------------------------------------------------------
// What a row tells from a file's bytes (the `holds` of image_format.h), shared by the rows.

// A format the programs recognise and refuse: given to them as a fixed disk, they say why.
void HoldsRefused(const ProbeInput& input, ImageProbe& result);
// Raw sectors of `bytes` bytes (only more than that when `at_least`) that start with `head`: a
// diskette by its size or its boot sector's parameter block, a fixed disk by its partition table,
// else none.
void HoldsRawSectors(std::span<const std::uint8_t> head, std::uint64_t bytes, bool at_least,
                     ImageProbe& result);
// The sizes of the standard diskettes, 160K to 2.88M.
bool IsDisketteSize(std::uint64_t bytes);
// Sector 0 of a fixed disk: the boot mark and a table whose used entries are sane for a disk of
// `total_sectors` (0: size not known).
bool LooksLikePartitionTable(std::span<const std::uint8_t> sector, std::uint64_t total_sectors);
// A diskette boot sector whose parameter block gives a geometry the drive takes (for dumps of an
// odd size).
bool LooksLikeDisketteBoot(std::span<const std::uint8_t> sector);
// The boot sector of a FAT12, FAT16 or FAT32 volume that fills a removable disk without a
// partition table (a superfloppy: a ZIP or LS-120 disk, a memory card), whose parameter block
// gives a geometry the BIOS addresses and a volume that fits in `disk_sectors` (0: not known).
bool LooksLikeSuperfloppy(std::span<const std::uint8_t> sector, std::uint64_t disk_sectors);

// ---------------------------------------------------------------------------------------------

// The file or device a medium was opened from, as it was then: what a media check compares.
struct OpenedFile {
  struct stat st {};
  std::uint64_t bytes = 0;  // the file's size, or the device's
};

// Opens `path` and serves it with the first format of the table that claims it; `report_kind`
// is that format's word for the report, or "block-device" for a device whatever it holds;
// `opened` (when given) receives what was opened.
std::unique_ptr<ImageMedium> OpenImageMedium(const std::string& path, HostError& error,
                                             std::string_view& report_kind,
                                             OpenedFile* opened = nullptr);

}  // namespace pc::host
