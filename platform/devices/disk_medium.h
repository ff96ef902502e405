// A drive's medium as the simulated PC sees it: its geometry and its sectors, whatever holds them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/api/bios.h"

namespace pc {

struct Geometry {
  std::uint32_t cylinders = 0;
  std::uint32_t heads = 0;
  std::uint32_t sectors = 0;  // per track
  std::uint64_t total() const { return std::uint64_t{cylinders} * heads * sectors; }
};

enum class MediaKind : std::uint8_t { Diskette, FixedDisk };

class DiskMedium {
 public:
  virtual ~DiskMedium() = default;

  virtual const std::string& path() const = 0;
  virtual MediaKind kind() const = 0;
  virtual const Geometry& geometry() const = 0;
  // Whole sectors the medium holds (a short image may hold fewer than the geometry covers).
  virtual std::uint64_t sector_count() const = 0;

  // Reads `count` sectors from logical block `lba` into `out` (count * 512 bytes). SectorNotFound
  // when any of them lies past the end of the medium.
  virtual DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) = 0;
  // A read whose bytes the program is never given: the host's own (a digest for the report) or
  // DOS's bookkeeping (the free clusters it counts). A later write compares the disk only with
  // what the program was given, and these reads leave nothing behind to compare with.
  virtual DiskStatus ReadUnserved(std::uint64_t lba, std::uint32_t count,
                                  std::span<std::uint8_t> out) {
    return Read(lba, count, out);
  }
  // Writes them; WriteProtected for a read-only device or an image file with no write bit set
  // (judged at each write); the data reach the file (fsync) before it returns.
  virtual DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                           std::span<const std::uint8_t> in) = 0;

  // Called before each use of the drive, as DOS's media check and the BIOS's change line come
  // before a transfer: when the program has let the world move since the last use (a key wait, a
  // pause, when a user may swap diskettes), a removable drive whose medium changed serves the new
  // one, with its own geometry, from then on.
  virtual void MediaCheck() {}
  // The program lets the world move (it waits for a key, or pauses): a diskette may be changed,
  // or another program write the image, meanwhile. A medium keeps the sectors it read only until
  // then, and looks at its next use whether its medium changed.
  virtual void ForgetReads() {}

  // Which medium the drive holds: 0 for the one it was opened with, one more at each change of
  // diskette it saw, so that a write is matched with what was found on that diskette only.
  virtual std::uint32_t medium_number() const { return 0; }
  // What kind of medium a run's report calls it: "file", "block-device", "fixed-vhd", or the
  // word of the image format that serves it.
  virtual std::string_view report_kind() const { return "file"; }
};

}  // namespace pc
