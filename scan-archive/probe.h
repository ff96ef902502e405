// What a file holds, told from its size and its first and last bytes: a diskette, a fixed disk,
// or something else, and in which container.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace scan {

enum class Medium { kNone, kDiskette, kFixedDisk };

struct Probe {
  Medium medium = Medium::kNone;
  // "raw", "fixed-vhd", "dynamic-vhd", "imd", "teledisk", "copyqm", "cfi", "ldbs", "gzip".
  std::string format;
  std::string reason;  // why the file is no image (medium kNone)
};

// The sizes of the standard diskettes, 160K to 2.88M.
bool IsDisketteSize(std::uint64_t size);
// Sector 0 of a fixed disk: the boot mark and a table whose used entries are sane for a disk of
// `total_sectors` (0: size not known).
bool LooksLikePartitionTable(std::span<const std::uint8_t> sector, std::uint64_t total_sectors);
// A diskette boot sector with a usable parameter block (for dumps of an odd size).
bool LooksLikeDisketteBoot(std::span<const std::uint8_t> sector);
// Whether a name ends in one of the extensions that image files carry (.img, .ima, .vhd, ...).
bool HasImageExtension(std::string_view name);
// Memory images paired with a disk image end in .mem: they are never scanned as images.
bool HasMemoryExtension(std::string_view name);

// Tells what a file of `size` bytes is from its first bytes (`head`, up to 512), its last 512
// bytes (`tail`) and its name. For gzip, `inner` is the start of the decompressed data and
// `inner_size` the size that the trailer records; a diskette archive inside is one too (a CFI
// one by the name `name`.cfi.gz, as CFI has no header).
Probe ProbeBytes(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                 std::uint64_t size, std::string_view name);
Probe ProbeGzipInner(std::span<const std::uint8_t> inner, std::uint64_t inner_size,
                     std::string_view name = {});

// Opens and reads `path` (read-only; never written) and probes it. A file that cannot be read
// gives kNone with the reason.
Probe ProbeFile(const std::string& path);

}  // namespace scan
