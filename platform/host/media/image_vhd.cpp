// VHD: a fixed one is raw sectors followed by a 512-byte footer and is served without it; a
// dynamic or differencing one, which starts with a copy of its footer, is refused with the hint
// to convert it.
#include <array>

#include "platform/host/media/image_medium.h"

namespace pc::host {
namespace {

// The footer's fields are big-endian.
constexpr std::size_t kVhdFooterSize = 512;
constexpr std::string_view kVhdCookie = "conectix";  // offset 0
constexpr std::size_t kVhdCurrentSize = 48;          // qword, bytes of disk data
constexpr std::size_t kVhdDiskType = 60;             // dword
constexpr std::size_t kVhdChecksum = 64;             // dword: ones' complement of the byte sum
constexpr std::uint32_t kVhdFixed = 2;
constexpr std::uint32_t kVhdDynamic = 3;
constexpr std::uint32_t kVhdDifferencing = 4;
static_assert(kVhdChecksum + 4 <= kVhdFooterSize);
static_assert(kVhdFooterSize <= kSectorSize, "the footer copy at the start is in the first sector");

using Footer = std::array<std::uint8_t, kVhdFooterSize>;

std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
         (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint64_t Be64(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint64_t{Be32(b, at)} << 32) | Be32(b, at + 4);
}

// Checks the footer of a VHD; empty when it is a fixed one, else the reason it can't be served.
std::string CheckVhdFooter(const std::string& path, std::span<const std::uint8_t> footer) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kVhdFooterSize; ++i) {
    if (i < kVhdChecksum || i >= kVhdChecksum + 4) sum += footer[i];
  }
  if (~sum != Be32(footer, kVhdChecksum)) {
    return path + ": the VHD footer's checksum is wrong; the image may be damaged";
  }
  std::uint32_t type = Be32(footer, kVhdDiskType);
  if (type == kVhdFixed) return {};
  if (type == kVhdDynamic) return ConvertHint(path, "a dynamic VHD");
  if (type == kVhdDifferencing) return ConvertHint(path, "a differencing VHD");
  return ConvertHint(path, "a VHD of disk type " + std::to_string(type));
}

bool FooterAtStart(const ProbeInput& input) {
  return HasBytes(input.head, 0, kVhdCookie);
}

std::unique_ptr<ImageMedium> RefuseFooterAtStart(const ImageFormat&, std::unique_ptr<HostFile> file,
                                                 std::span<const std::uint8_t> first,
                                                 HostError& error) {
  std::string refusal = CheckVhdFooter(file->path(), first.first(kVhdFooterSize));
  if (refusal.empty()) refusal = ConvertHint(file->path(), "a VHD with its footer at the start");
  error = CannotOpen(std::move(refusal));
  return nullptr;
}

// The footer that ends the file, when the file holds at least one sector before it.
bool ReadFooter(const ProbeInput& input, Footer& footer) {
  return input.size >= kVhdFooterSize + kSectorSize &&
         input.ReadAt(input.size - kVhdFooterSize, footer) && HasBytes(footer, 0, kVhdCookie);
}

bool FooterAtEnd(const ProbeInput& input) {
  Footer footer{};
  return ReadFooter(input, footer);
}

// The bytes of disk data before the footer, or 0 when the VHD holds no sector.
std::uint64_t DataBytes(std::uint64_t file_bytes, std::span<const std::uint8_t> footer) {
  std::uint64_t bytes = std::min(file_bytes - kVhdFooterSize, Be64(footer, kVhdCurrentSize));
  return bytes < kSectorSize ? 0 : bytes;
}

// Makers round a VHD up to a C/H/S geometry of their own, so a diskette's VHD is seldom of a
// diskette's size: its first sector tells. A VHD the drive refuses goes to the programs to say so.
void HoldsFixed(const ProbeInput& input, ImageProbe& result) {
  Footer footer{};
  const std::uint64_t data = ReadFooter(input, footer) && CheckVhdFooter({}, footer).empty()
                                 ? DataBytes(input.size, footer)
                                 : 0;
  if (data == 0) {
    HoldsRefused(input, result);
  } else if (IsDisketteSize(data) || (!LooksLikePartitionTable(input.head, data / kSectorSize) &&
                                      LooksLikeDisketteBoot(input.head))) {
    result.medium = ProbedMedium::Diskette;
  } else {
    result.medium = ProbedMedium::FixedDisk;
  }
}

std::unique_ptr<ImageMedium> OpenFixed(const ImageFormat&, std::unique_ptr<HostFile> file,
                                       std::span<const std::uint8_t> first, HostError& error) {
  Footer footer{};
  if (!ReadFooter(InputOf(*file, first), footer)) {
    error = CannotOpen(file->path() + ": the VHD footer can no longer be read");
    return nullptr;
  }
  if (std::string refusal = CheckVhdFooter(file->path(), footer); !refusal.empty()) {
    error = CannotOpen(std::move(refusal));
    return nullptr;
  }
  std::uint64_t data_bytes = DataBytes(file->size(), footer);
  if (data_bytes == 0) {
    error = CannotOpen(file->path() + ": the VHD holds no sectors");
    return nullptr;
  }
  return ServeRawSectors(std::move(file), data_bytes);
}

constexpr std::string_view kVhdSuffixes[] = {".vhd"};

}  // namespace

extern const ImageFormat kVhdFooterAtStartFormat{.name = "dynamic or differencing VHD",
                                                 .word = "dynamic-vhd",
                                                 .suffixes = kVhdSuffixes,
                                                 .probe = FooterAtStart,
                                                 .holds = HoldsRefused,
                                                 .open = RefuseFooterAtStart};
extern const ImageFormat kFixedVhdFormat{.name = "fixed VHD",
                                         .word = "fixed-vhd",
                                         .report_kind = "fixed-vhd",
                                         .suffixes = kVhdSuffixes,
                                         .probe = FooterAtEnd,
                                         .holds = HoldsFixed,
                                         .open = OpenFixed};

}  // namespace pc::host
