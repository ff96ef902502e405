// gzip-compressed images through the project's zlib reader, opened as a drive's image: the input
// as the file itself, as a deflate stream in a gzip member with its CRC and size made right, or
// as an image compressed here (in one member, or in two with zeros after them as some tools pad
// them), whose sectors then must read back as they were.
//   flags:u8  bytes...
// flags bits 0-1: 0 the bytes are the file, 1 a raw deflate stream, 2 the image to compress in
// one member, 3 in two members and padding; bit 2 opens it as a fixed disk.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/host/media/image_archive.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A gzip header of no name, no time and no extra fields (what gzip -n writes).
void Header(Bytes& out) {
  out.insert(out.end(), {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x03});
}

// What the raw deflate stream inflates to (as far as it decodes), for the trailer of its member.
Bytes RawInflate(std::span<const std::uint8_t> stream) {
  Bytes out;
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  std::vector<std::uint8_t> chunk(1 << 16);
  int result = Z_OK;
  // A crafted stream expands at most about a thousandfold: bounded by the input's size.
  while (result == Z_OK && out.size() < (std::size_t{32} << 20)) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk.begin(), chunk.end() - z.avail_out);
    if (result == Z_BUF_ERROR || z.avail_out == chunk.size()) break;
  }
  inflateEnd(&z);
  return out;
}

// One gzip member holding `data`.
void Member(Bytes& out, std::span<const std::uint8_t> data) {
  Header(out);
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes compressed(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = compressed.data();
  z.avail_out = static_cast<uInt>(compressed.size());
  deflate(&z, Z_FINISH);
  compressed.resize(compressed.size() - z.avail_out);
  deflateEnd(&z);
  out.insert(out.end(), compressed.begin(), compressed.end());
  Le32(out, static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  Le32(out, static_cast<std::uint32_t>(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::SetUpForkedChildren();
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const int mode = flags & 0x03;
  std::span<const std::uint8_t> rest = in.rest();
  Bytes file;
  if (mode == 0) {
    file.assign(rest.begin(), rest.end());
  } else if (mode == 1) {
    Header(file);
    file.insert(file.end(), rest.begin(), rest.end());
    const Bytes inflated = RawInflate(rest);
    Le32(file,
         static_cast<std::uint32_t>(crc32(0, inflated.data(), static_cast<uInt>(inflated.size()))));
    Le32(file, static_cast<std::uint32_t>(inflated.size()));
  } else if (mode == 2) {
    Member(file, rest);
  } else {
    const std::size_t half = rest.size() / 2;
    Member(file, rest.first(half));
    Member(file, rest.subspan(half));
    file.insert(file.end(), 1 + rest.size() % 7, 0);
  }

  const pc::MediaKind kind = (flags & 0x04) ? pc::MediaKind::FixedDisk : pc::MediaKind::Diskette;
  fuzz::OpenedImage image = fuzz::OpenImage("disk.img.gz", file, kind);
  const std::vector<std::uint8_t>& sectors = image.sectors;
  const std::string& refusal = image.refusal;
  const pc::host::DiskImage* disk = image.disk.get();
  // A diskette container compressed is served as that container: its sectors are not the bytes.
  const bool container =
      rest.size() <= pc::host::kMaxArchiveBytes && pc::host::RecogniseArchive(rest) != nullptr;
  if (disk && mode >= 2 && !container && disk->report_kind() == "gzip") {
    // Compressed here: the image is what went in, sector for sector (a part sector at the end is
    // not served).
    const std::size_t whole = std::min(sectors.size(), rest.size() / 512 * 512);
    if (sectors.size() > rest.size() ||
        !std::equal(sectors.begin(), sectors.begin() + whole, rest.begin())) {
      fuzz::Fail(
          "the inflated image reads other than what was compressed",
          std::to_string(rest.size()) + " bytes in, " + std::to_string(sectors.size()) + " served");
    }
  }
  if (!disk && mode >= 2 && rest.size() >= 512 && kind == pc::MediaKind::FixedDisk &&
      refusal.find("gzip (zlib)") != std::string::npos) {
    fuzz::Fail("a whole gzip file made here is refused as damaged", refusal);
  }
  fuzz::CloseImage(image);
  return 0;
}
