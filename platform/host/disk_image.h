// A drive's medium: a raw image file, a fixed VHD or a block device, served sector by sector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/bios.h"
#include "platform/exit_codes.h"

namespace pc::host {

struct Geometry {
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors = 0;  // per track
  std::uint64_t total() const { return std::uint64_t{cylinders} * heads * sectors; }
};

enum class MediaKind : std::uint8_t { Diskette, FixedDisk };

class DiskImage {
 public:
  virtual ~DiskImage() = default;

  // Opens `path` for reading only (it is reopened for writing at the first write). A diskette's
  // geometry comes from the image size (or a sane BPB); a fixed disk's from `chs` when given, else
  // from the partition table's end C/H/S, else 16 heads and 63 sectors. On failure returns null
  // and in `error` the exit code and one line of text (without the program name), e.g.
  // "disk.img: No such file".
  static std::unique_ptr<DiskImage> Open(const std::string& path, MediaKind kind,
                                         const std::optional<Geometry>& chs, HostError& error);

  virtual const std::string& path() const = 0;
  virtual MediaKind kind() const = 0;
  virtual const Geometry& geometry() const = 0;
  // Whole sectors the image holds (a short image may hold fewer than the geometry covers).
  virtual std::uint64_t sector_count() const = 0;

  // Reads `count` sectors from logical block `lba` into `out` (count * 512 bytes). SectorNotFound
  // when any of them lies past the end of the image.
  virtual DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) = 0;
  // Writes them; WriteProtected for a read-only device or an image file with no write bit set
  // (judged at each write); the data reach the file (fsync) before it returns.
  virtual DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                           std::span<const std::uint8_t> in) = 0;
};

}  // namespace pc::host
