// What a file holds, told from its size and its first and last bytes.
#include "scan-archive/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/api/bios.h"
#include "platform/layout/bpb.h"
#include "platform/layout/diskette_formats.h"
#include "platform/layout/partition_table.h"

namespace scan {
namespace {

constexpr std::size_t kSector = pc::kSectorSize;
// 5760 sectors of 512 bytes are 2,949,120 bytes. LooksLikeDisketteBoot takes no larger sector
// total from a parameter block.
constexpr std::uint32_t kMaxDisketteSectors = 5760;  // 2.88M
constexpr std::uint16_t kMaxSectorsPerTrack = 63;

// Fixed and dynamic VHD: a 512-byte footer at the end (a dynamic one also at the start).
constexpr std::string_view kVhdCookie = "conectix";
constexpr std::size_t kVhdDiskType = 60;  // big-endian dword
constexpr std::uint32_t kVhdFixed = 2;

bool StartsWith(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() &&
         std::equal(magic.begin(), magic.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// Does no bounds check: the caller must make sure that `at` + 3 lies inside `bytes`. The bytes 00
// 00 00 02 give 2.
std::uint32_t GetBE32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F in a name would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool EndsWith(std::string_view text, std::string_view end) {
  // The length test must come first: with a text shorter than `end` the subtraction would wrap and
  // substr would throw.
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Raw sectors: a diskette by its size or its parameter block, a fixed disk by its table.
Probe ProbeRaw(std::span<const std::uint8_t> sector0, std::uint64_t size, std::string format) {
  // The size decides before any content is looked at, so a blank or unformatted diskette image of
  // a standard size still counts as a diskette.
  if (IsDisketteSize(size)) return {Medium::kDiskette, format, ""};
  if (sector0.size() < kSector) {
    return {Medium::kNone, format,
            "too short to hold a boot sector (" + std::to_string(size) + " bytes)"};
  }
  // The division drops a partial last sector: 1,000,000 bytes count as 1953 sectors.
  if (LooksLikePartitionTable(sector0, size / kSector)) return {Medium::kFixedDisk, format, ""};
  if (LooksLikeDisketteBoot(sector0)) return {Medium::kDiskette, format, ""};
  return {Medium::kNone, format,
          "not a diskette size (" + std::to_string(size) +
              " bytes), and neither a partition table nor a diskette boot sector"};
}

// A diskette archive by its header; null for none.
const char* ContainerFormat(std::span<const std::uint8_t> head) {
  if (StartsWith(head, "IMD ")) return "imd";
  // Two letters alone would match too much, so the third byte must be zero as well; the size test
  // guards the read of head[2].
  if (head.size() >= 3 && (StartsWith(head, "TD") || StartsWith(head, "td")) && head[2] == 0) {
    return "teledisk";
  }
  if (StartsWith(head, "CQ\x14")) return "copyqm";
  if (StartsWith(head, "LBS\x01")) return "ldbs";
  return nullptr;
}

}  // namespace

bool IsDisketteSize(std::uint64_t size) {
  return std::any_of(pc::layout::kDisketteFormats.begin(), pc::layout::kDisketteFormats.end(),
                     [size](const pc::layout::DisketteFormat& f) { return f.bytes() == size; });
}

bool LooksLikePartitionTable(std::span<const std::uint8_t> sector, std::uint64_t total_sectors) {
  if (sector.size() < kSector || !pc::layout::HasBootSignature(sector)) return false;
  int used = 0;
  for (std::size_t i = 0; i < pc::layout::kPartitionEntryCount; ++i) {
    const pc::layout::PartitionEntry e = pc::layout::ReadPartitionEntry(sector, i);
    // Checked even for entries of type 0, so boot code or text lying where the table would be is
    // turned down although some entries look empty.
    if (e.boot_indicator != 0x00 && e.boot_indicator != 0x80) return false;
    if (e.type == 0) continue;
    if (e.start_lba == 0 || e.sectors == 0) return false;
    // Only the start is held against the size, not the end. With 1953 sectors an entry that starts
    // at 63 passes and one that starts at 2048 rejects the whole table.
    if (total_sectors != 0 && e.start_lba >= total_sectors) return false;
    ++used;
  }
  // A sector with the boot mark but four empty entries is no partition table, which leaves it to
  // the diskette test.
  return used > 0;
}

bool LooksLikeDisketteBoot(std::span<const std::uint8_t> sector) {
  if (sector.size() < kSector) return false;
  const pc::layout::Bpb b = pc::layout::ReadBpb(sector);
  const unsigned per_cluster = b.sectors_per_cluster;
  // A power of two shares no bit with the number below it: 8 & 7 is 0, while 6 & 5 is 4. Zero
  // would pass that test, so it is ruled out first. The boot mark is not asked for here.
  return b.bytes_per_sector == kSector && per_cluster != 0 &&
         (per_cluster & (per_cluster - 1)) == 0 && b.reserved_sectors >= 1 && b.fat_count >= 1 &&
         b.fat_count <= 2 && b.total16 != 0 && b.total16 <= kMaxDisketteSectors &&
         b.media >= 0xF0 && b.sectors_per_track >= 1 &&
         b.sectors_per_track <= kMaxSectorsPerTrack && b.heads >= 1 && b.heads <= 2;
}

bool HasImageExtension(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kExtensions{
      ".img", ".ima", ".vfd", ".flp", ".dsk", ".raw", ".hdd",  ".hd",
      ".vhd", ".imd", ".td0", ".cqm", ".qm",  ".cfi", ".ldbs", ".gz"};
  const std::string lower = Lower(name);
  return std::any_of(kExtensions.begin(), kExtensions.end(),
                     [&lower](std::string_view e) { return EndsWith(lower, e); });
}

bool HasMemoryExtension(std::string_view name) {
  return EndsWith(Lower(name), ".mem");
}

Probe ProbeBytes(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                 std::uint64_t size, std::string_view name) {
  if (size == 0) return {Medium::kNone, "", "empty file (0 bytes)"};
  // ProbeFile leaves the tail empty for files under 1024 bytes, and a short read makes it smaller
  // than a sector; either way the VHD test is passed over.
  if (tail.size() == kSector && StartsWith(tail, kVhdCookie)) {
    if (GetBE32(tail, kVhdDiskType) == kVhdFixed) {
      // Makers round a VHD up to a C/H/S geometry of their own, so a diskette's VHD is seldom
      // of a diskette's size: its first sector tells.
      const std::uint64_t data = size - kSector;
      // A 1.44M diskette with its footer is 1,475,072 bytes long; less 512 that is 1,474,560, a
      // standard size.
      if (IsDisketteSize(data)) return {Medium::kDiskette, "fixed-vhd", ""};
      if (!LooksLikePartitionTable(head, data / kSector) && LooksLikeDisketteBoot(head)) {
        return {Medium::kDiskette, "fixed-vhd", ""};
      }
      // A fixed VHD with neither a diskette's size nor a readable first sector, such as a blank
      // one, also lands here: it is never reported as no image.
      return {Medium::kFixedDisk, "fixed-vhd", ""};
    }
    // The programs refuse dynamic and differencing VHDs and say so in their report.
    return {Medium::kFixedDisk, "dynamic-vhd", ""};
  }
  // Must come before ProbeRaw, which would call an archive that happens to have a diskette's size
  // a raw image.
  if (const char* container = ContainerFormat(head)) return {Medium::kDiskette, container, ""};
  if (head.size() >= 3 && head[0] == 0x1F && head[1] == 0x8B && head[2] == 0x08) {
    return {Medium::kNone, "gzip", ""};  // the caller looks inside
  }
  // CFI has no mark of its own: only its name tells it.
  if (EndsWith(Lower(name), ".cfi") && !IsDisketteSize(size)) {
    return {Medium::kDiskette, "cfi", ""};
  }
  return ProbeRaw(head, size, "raw");
}

Probe ProbeGzipInner(std::span<const std::uint8_t> inner, std::uint64_t inner_size,
                     std::string_view name) {
  // The programs serve a diskette archive inside gzip as they serve it bare.
  if (ContainerFormat(inner) != nullptr) return {Medium::kDiskette, "gzip", ""};
  if (EndsWith(Lower(name), ".cfi.gz") && !IsDisketteSize(inner_size)) {
    return {Medium::kDiskette, "gzip", ""};
  }
  Probe p = ProbeRaw(inner, inner_size, "gzip");
  // The trailer keeps the size modulo 4 GiB: a large disk is told by its table alone.
  if (p.medium == Medium::kNone && LooksLikePartitionTable(inner, 0)) {
    // A 5 GiB disk is recorded as 1 GiB, or 2,097,152 sectors, so a partition starting at sector
    // 4,000,000 would fail the first test. Passing 0 turns the check against the size off.
    p = {Medium::kFixedDisk, "gzip", ""};
  }
  return p;
}

Probe ProbeFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both kinds are turned down by type below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {Medium::kNone, "", std::string("cannot open: ") + std::strerror(errno)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(fd);
    return {Medium::kNone, "", std::string("cannot read: ") + std::strerror(e)};
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return {Medium::kNone, "", "a directory, not an image"};
  }
  std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    // fstat gives no usable size for a block device, so the end is found by seeking. The reads
    // below use pread with their own offsets and do not mind where this leaves the position.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  } else if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {Medium::kNone, "", "not a regular file or block device"};
  }
  std::vector<std::uint8_t> head(kSector), tail;
  std::string error;
  // Fills the buffer over as many reads as it takes and then cuts it to what arrived, so a
  // buffer's size tells its callers how much is valid. A failure is left in `error`.
  auto read_at = [&](std::vector<std::uint8_t>& buffer, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < buffer.size()) {
      const ssize_t n = ::pread(fd, buffer.data() + done, buffer.size() - done,
                                static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
        break;
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    buffer.resize(done);
  };
  read_at(head, 0);
  // From two sectors up, head and tail cannot overlap.
  if (size >= 2 * kSector) {
    tail.resize(kSector);
    read_at(tail, size - kSector);
  }
  if (!error.empty()) {
    ::close(fd);
    return {Medium::kNone, "", error};
  }
  Probe p = ProbeBytes(head, tail, size, path);
  if (p.format == "gzip") {
    std::uint32_t inner_size = 0;
    std::vector<std::uint8_t> trailer(4);
    // 18 bytes is the least a gzip file can have: a 10-byte header and an 8-byte trailer, whose
    // last four bytes hold the size. For a shorter file the trailer stays zero and so does
    // inner_size.
    if (size >= 18) read_at(trailer, size - 4);
    if (trailer.size() == 4) inner_size = pc::Get32(trailer, 0);
    // gzclose closes the descriptor it was given, so zlib gets a duplicate. The two share one file
    // position, which is why it is set back to the start before reading: the seek for a block
    // device left it at the end.
    const int dup_fd = ::dup(fd);
    gzFile gz = dup_fd >= 0 ? ::gzdopen(dup_fd, "rb") : nullptr;
    std::vector<std::uint8_t> inner(kSector);
    // Stays -1 when the stream could not be set up, so that case and a failed gzread take the same
    // branch.
    int got = -1;
    if (gz != nullptr) {
      ::lseek(dup_fd, 0, SEEK_SET);
      got = ::gzread(gz, inner.data(), static_cast<unsigned>(inner.size()));
      ::gzclose(gz);
    } else if (dup_fd >= 0) {
      ::close(dup_fd);
    }
    if (got < 0) {
      p = {Medium::kNone, "gzip", "a gzip file that cannot be decompressed"};
    } else {
      // Data shorter than a sector is cut to its real length, so the padding zeros are not probed
      // as content.
      inner.resize(static_cast<std::size_t>(got));
      p = ProbeGzipInner(inner, inner_size, path);
    }
  }
  ::close(fd);
  return p;
}

}  // namespace scan
