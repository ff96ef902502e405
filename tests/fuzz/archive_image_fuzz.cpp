// The diskette containers that libdsk decodes (ImageDisk, TeleDisk, CopyQM, CFI) through the
// project's wrapper, and the ImageDisk files of the common shape that its own reader walks instead:
// the input is the file, its signature and header checksum made right when the input asks, opened
// as a drive's image. libdsk decodes in a child process; what that child does with a hostile file
// (a crash, a loop, a sanitizer's report) must end in a refusal of one line, never in the drive.
// With BOOTAV_FUZZ_STRICT_DECODER set, a decoder that died or ran out of time is a finding too, and
// with BOOTAV_FUZZ_CHILD_REPORTS=PREFIX the child's sanitizer report is kept in PREFIX.PID: that is
// how such crashes are told apart into libdsk's own (contained by the child, reported, and kept in
// regressions/ as refusals) and the wrapper's (fixed).
//   flags:u8  file...
// flags bits 0-1 pick the container, bit 2 keeps the header's checksum as it is, bit 3 opens the
// file as a fixed disk, bit 4 gives TeleDisk the signature of its compressed form ("td").
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fuzz/fuzz_support.h"

namespace {

struct Container {
  std::string_view name;  // the file's name: its extension is what a user's file has
  std::string_view signature;
};
constexpr Container kContainers[] = {
    {"disk.imd", "IMD "}, {"disk.td0", "TD"}, {"disk.cqm", "CQ\x14"}, {"disk.cfi", ""}};

// TeleDisk: a CRC-16 (polynomial A097h) of header bytes 0-9 at 10-11, little-endian.
void FixTeleDiskCrc(std::vector<std::uint8_t>& file) {
  if (file.size() < 12) return;
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    crc ^= static_cast<std::uint16_t>(file[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0xA097 : crc << 1);
    }
  }
  file[10] = static_cast<std::uint8_t>(crc);
  file[11] = static_cast<std::uint8_t>(crc >> 8);
}

// CopyQM: the 133 bytes of the header sum to 0 modulo 256; byte 132 (unused) takes the rest.
void FixCopyQmSum(std::vector<std::uint8_t>& file) {
  if (file.size() < 133) return;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 132; ++i) sum = static_cast<std::uint8_t>(sum + file[i]);
  file[132] = static_cast<std::uint8_t>(-sum);
}

bool Strict() {
  static const bool strict = std::getenv("BOOTAV_FUZZ_STRICT_DECODER") != nullptr;
  return strict;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpForkedChildren();
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const Container& container = kContainers[flags & 0x03];
  std::span<const std::uint8_t> rest = in.rest();
  std::vector<std::uint8_t> file(rest.begin(), rest.end());
  std::string signature(container.signature);
  if (container.name == "disk.td0" && (flags & 0x10)) signature = "td";
  if (file.size() < signature.size()) file.resize(signature.size(), 0);
  std::copy(signature.begin(), signature.end(), file.begin());
  if (!(flags & 0x04)) {
    if (container.name == "disk.td0") FixTeleDiskCrc(file);
    if (container.name == "disk.cqm") FixCopyQmSum(file);
  }

  const pc::MediaKind kind = (flags & 0x08) ? pc::MediaKind::FixedDisk : pc::MediaKind::Diskette;
  fuzz::OpenedImage image = fuzz::OpenImage(container.name, file, kind);
  const std::string& refusal = image.refusal;
  const pc::host::DiskImage* disk = image.disk.get();
  if (!disk && Strict() &&
      (refusal.find("libdsk failed while decoding it") != std::string::npos ||
       refusal.find("decoding it took longer") != std::string::npos)) {
    fuzz::Fail("the decoder died or ran out of time", refusal);
  }
  if (disk) {
    // A container's diskette is one the BIOS's diskette calls can address.
    const pc::Geometry& g = disk->geometry();
    const std::string_view served = disk->report_kind();
    if (served != "file" && served != "fixed-vhd" &&
        (g.cylinders > 100 || g.heads > 2 || g.sectors > 63 || disk->sector_count() != g.total())) {
      fuzz::Fail("a container serves a diskette of no PC format",
                 std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" +
                     std::to_string(g.sectors) + ", " + std::to_string(disk->sector_count()) +
                     " sectors");
    }
  }
  fuzz::CloseImage(image);
  return 0;
}
