// The format table's probe of what a file holds (raw diskette or disk, VHD, the archival
// containers, gzip with its inner image), as scan-archive asks it, over bytes made from the fuzz
// input: as the head and tail of a file of any size, compressed with gzip, and as a whole file,
// which must then open as the drive the probe names.
#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/host/media/disk_image.h"
#include "platform/host/media/image_format.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using pc::host::ImageProbe;
using pc::host::ProbedMedium;

constexpr const char* kNames[] = {"disk.img", "disk.ima",    "disk.vhd", "disk.imd",
                                  "disk.td0", "disk.img.gz", "disk.bin", "disk.mem"};

void CheckProbe(const ImageProbe& p, const std::string& what) {
  if (p.medium == ProbedMedium::None && p.reason.empty()) {
    fuzz::Fail("a file that is no image has no reason", what);
  }
  if (p.medium != ProbedMedium::None && p.word().empty()) {
    fuzz::Fail("an image has no format", what);
  }
  if (p.refused && p.medium != ProbedMedium::FixedDisk) {
    fuzz::Fail("a refused format does not go to the programs as a fixed disk", what);
  }
  if (p.reason.find('\n') != std::string::npos) fuzz::Fail("a reason is not one line", p.reason);
}

// `data` as one gzip member.
std::vector<std::uint8_t> Gzip(std::span<const std::uint8_t> data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fuzz::Fail("zlib cannot start");
  }
  std::vector<std::uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())) + 32);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::Fail("zlib cannot compress");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const std::string name = kNames[flags % std::size(kNames)];
  const std::uint32_t claimed = in.U32();
  std::span<const std::uint8_t> rest = in.rest();

  // The bytes as the head and tail of a file of any claimed size.
  std::span<const std::uint8_t> head = rest.first(std::min<std::size_t>(rest.size(), 512));
  std::span<const std::uint8_t> tail = rest.last(std::min<std::size_t>(rest.size(), 512));
  CheckProbe(pc::host::ProbeImage(
                 {.size = (flags & 0x80) ? claimed : rest.size(), .head = head, .tail = tail}),
             "bytes");
  // The bytes as what a gzip file holds, all of it at hand.
  const std::vector<std::uint8_t> gzip = Gzip(rest);
  const ImageProbe inner = pc::host::ProbeImage({.size = gzip.size(), .head = gzip});
  CheckProbe(inner, "gzip inner");
  if (inner.word() != "gzip") fuzz::Fail("a gzip file is not told as one", inner.reason);

  // The bytes as a whole file, opened and read by the probe itself (gzip decompressed).
  fuzz::ClearScratch();
  const std::string path = fuzz::ScratchFile(name);
  fuzz::SparseFile file(rest.size());
  file.Put(0, rest);
  file.WriteTo(path);
  const ImageProbe probe = pc::host::ProbeImageFile(path);
  CheckProbe(probe, "file");
  if (!file.Changes(path).empty()) fuzz::Fail("the probe changed the file it read");
  // Sectors the drive serves as they lie: what the probe calls a diskette opens as one.
  const std::string_view kind = probe.format != nullptr ? probe.format->report_kind : "";
  if (probe.medium == ProbedMedium::Diskette && (kind == "file" || kind == "fixed-vhd")) {
    pc::HostError error;
    if (pc::host::DiskImage::Open(path, pc::MediaKind::Diskette, std::nullopt, error) == nullptr) {
      fuzz::Fail("a diskette of the probe does not open as one", error.text);
    }
  }
  return 0;
}
