// scan-archive's probe of what a file holds (raw diskette or disk, VHD, the archival containers,
// gzip with its inner image) over files made from the fuzz input.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scan-archive/probe.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kNames[] = {"disk.img", "disk.ima",    "disk.vhd", "disk.imd",
                                  "disk.td0", "disk.img.gz", "disk.bin", "disk.mem"};

void CheckProbe(const scan::Probe& p, const std::string& what) {
  // The bytes of a gzip file are no image yet: the caller looks inside, with no reason needed.
  if (p.medium == scan::Medium::kNone && p.reason.empty() && p.format != "gzip") {
    fuzz::Fail("a file that is no image has no reason", what);
  }
  if (p.medium != scan::Medium::kNone && p.format.empty()) {
    fuzz::Fail("an image has no format", what);
  }
  if (p.reason.find('\n') != std::string::npos) fuzz::Fail("a reason is not one line", p.reason);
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
  CheckProbe(scan::ProbeBytes(head, tail, (flags & 0x80) ? claimed : rest.size(), name), "bytes");
  CheckProbe(scan::ProbeGzipInner(rest, claimed), "gzip inner");

  // The bytes as a whole file, opened and read by the probe itself (gzip decompressed).
  fuzz::ClearScratch();
  const std::string path = fuzz::ScratchFile(name);
  fuzz::SparseFile file(rest.size());
  file.Put(0, rest);
  file.WriteTo(path);
  CheckProbe(scan::ProbeFile(path), "file");
  if (!file.Changes(path).empty()) fuzz::Fail("the probe changed the file it read");
  return 0;
}
