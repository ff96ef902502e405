// Opening disk images made from the fuzz input: sizes (odd, short, standard), geometry from the
// size, a BPB or the partition table, VHD footers (checksums made right when the input asks), and
// transfers at the edges of what was opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/host/media/disk_image.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// Sizes the images of the field come in, so that the fuzzer starts from the sizes that pick a
// diskette geometry.
constexpr std::uint64_t kStandardSizes[] = {163840,  184320,  327680,  368640,  737280,
                                            1228800, 1474560, 1720320, 2949120, 4194304};
constexpr std::uint64_t kMaxBytes = 8 << 20;
constexpr std::size_t kFooter = 512;

void PutBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::vector<std::uint8_t> ReadBack(const std::string& path, std::uint64_t at, std::size_t n) {
  std::vector<std::uint8_t> b(n, 0);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t got = pread(fd, b.data(), n, static_cast<off_t>(at));
    (void)got;
    close(fd);
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const bool fixed = flags & 0x01;
  const std::uint16_t c = in.U16();
  const std::uint8_t h = in.U8(), s = in.U8();
  std::uint64_t bytes = in.U32();
  bytes = (flags & 0x10) ? kStandardSizes[bytes % std::size(kStandardSizes)] : bytes % kMaxBytes;
  const bool vhd = flags & 0x08;
  if (vhd) bytes += kFooter;

  fuzz::SparseFile image(bytes);
  const std::uint64_t sectors = (bytes + pc::kSectorSize - 1) / pc::kSectorSize;
  const unsigned records = in.U8() % 16;
  std::vector<std::uint8_t> sector(pc::kSectorSize);
  for (unsigned r = 0; r < records && sectors > 0; ++r) {
    std::uint64_t lba = in.U32() % sectors;
    in.Bytes(sector);
    image.Put(lba * pc::kSectorSize, sector);
  }
  if (vhd && bytes >= kFooter) {
    // A footer from the input, over the cookie; its checksum made right unless the input says no.
    std::vector<std::uint8_t> footer(kFooter, 0);
    in.Bytes(std::span(footer).first(128));
    const char cookie[] = "conectix";
    std::copy(cookie, cookie + 8, footer.begin());
    if (flags & 0x20) {  // a current size that fits the data
      std::uint64_t data_bytes = bytes - kFooter;
      PutBe32(footer, 48, static_cast<std::uint32_t>(data_bytes >> 32));
      PutBe32(footer, 52, static_cast<std::uint32_t>(data_bytes));
    }
    if (flags & 0x40) PutBe32(footer, 60, 2);  // fixed
    if (!(flags & 0x04)) {
      std::uint32_t sum = 0;
      for (std::size_t i = 0; i < kFooter; ++i) {
        if (i < 64 || i >= 68) sum += footer[i];
      }
      PutBe32(footer, 64, ~sum);
    }
    image.Put(bytes - kFooter, footer);
  }

  fuzz::ClearScratch();
  const std::string path = fuzz::ScratchFile("disk.img");
  image.WriteTo(path);
  std::optional<pc::host::Geometry> chs;
  if (fixed && (flags & 0x02)) {
    chs = pc::host::Geometry{1u + c % 1024u, 1u + h % 255u, 1u + s % 63u};
  }
  pc::HostError error;
  std::unique_ptr<pc::host::DiskImage> disk = pc::host::DiskImage::Open(
      path, fixed ? pc::host::MediaKind::FixedDisk : pc::host::MediaKind::Diskette, chs, error);
  if (!disk) {
    if (error.text.empty() || error.text.find('\n') != std::string::npos ||
        error.exit_code != pc::kExitCannotOpen) {
      fuzz::Fail("a refused image has no one-line reason and exit code 3", error.text);
    }
    return 0;
  }
  const pc::host::Geometry& g = disk->geometry();
  const std::string shape = std::to_string(g.cylinders) + "/" + std::to_string(g.heads) + "/" +
                            std::to_string(g.sectors) + ", " + std::to_string(bytes) + " bytes, " +
                            std::to_string(disk->sector_count()) + " sectors";
  if (g.heads < 1 || g.heads > 256 || g.sectors < 1 || g.sectors > 63 || g.cylinders < 1) {
    fuzz::Fail("an opened image has a geometry no BIOS can address", shape);
  }
  if (chs &&
      (g.cylinders != chs->cylinders || g.heads != chs->heads || g.sectors != chs->sectors)) {
    fuzz::Fail("the geometry given is not the geometry used", shape);
  }
  // A raw image holds its sectors byte for byte; a container may hold a sector in one byte (an
  // ImageDisk track of "compressed" sectors, all one value), so only raw files are held to it. The
  // file on disk may be longer than the size drawn: a sector put past that size grows it.
  struct stat written {};
  if (::stat(path.c_str(), &written) != 0) fuzz::Fail("the scratch image is gone", path);
  const bool raw = disk->report_kind() == "file" || disk->report_kind() == "fixed-vhd";
  if (raw && disk->sector_count() * pc::kSectorSize > static_cast<std::uint64_t>(written.st_size)) {
    fuzz::Fail("the image claims more sectors than the file holds", shape);
  }
  const std::uint64_t count = disk->sector_count();
  pc::SectorBuffer got{};
  if (disk->Read(count, 1, got) != pc::DiskStatus::SectorNotFound) {
    fuzz::Fail("a read past the end does not fail", shape);
  }
  // The rest holds a raw image to its file, byte for byte; a container's sectors are decoded
  // (and may read with the errors it recorded), and it is write-protected.
  if (count == 0 || !raw) return 0;
  const std::uint64_t lba = in.U32() % count;
  if (disk->Read(lba, 1, got) != pc::DiskStatus::Success) {
    fuzz::Fail("a sector inside the image cannot be read", shape + ", lba " + std::to_string(lba));
  }
  std::vector<std::uint8_t> want = ReadBack(path, lba * pc::kSectorSize, pc::kSectorSize);
  if (!std::equal(want.begin(), want.end(), got.begin())) {
    fuzz::Fail("a sector reads other than the file holds it", shape);
  }
  // A write lands where it was asked and nowhere else, and the footer stays.
  pc::SectorBuffer put{};
  in.Bytes(put);
  put[0] ^= 0x5A;
  if (disk->Write(lba, 1, put) != pc::DiskStatus::Success) {
    fuzz::Fail("a sector inside the image cannot be written", shape);
  }
  pc::SectorBuffer again{};
  if (disk->Read(lba, 1, again) != pc::DiskStatus::Success || again != put) {
    fuzz::Fail("a written sector does not read back", shape);
  }
  std::vector<std::uint64_t> changed = image.Changes(path);
  for (std::uint64_t at : changed) {
    if (at / pc::kSectorSize != lba) {
      fuzz::Fail("a write changed the file outside its sector",
                 shape + ", lba " + std::to_string(lba) + ", offset " + std::to_string(at));
    }
  }
  return 0;
}
