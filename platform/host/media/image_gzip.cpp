// gzip-compressed raw images through zlib: inflated once into a temporary file that is then served
// as a raw image (or, holding a diskette container, as that container), and clean copies
// compressed the same way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/host/media/host_file.h"
#include "platform/host/media/image_archive.h"
#include "platform/host/media/image_overlay.h"

namespace pc::host {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// A gzip member starts with 1Fh 8Bh and method 8 (deflate), the only one defined.
constexpr std::uint8_t kGzipId1 = 0x1F, kGzipId2 = 0x8B, kGzipDeflate = 8;
// zlib's window size, plus 16 for a gzip wrapper (header and CRC-32 checked) rather than zlib's.
constexpr int kGzipWindowBits = 15 + 16;

// An unlinked file in the temporary folder, open for reading and writing; -1 on failure.
int AnonymousFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/bootav-inflated-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

// Inflates the gzip data of `input` from its start, each member in turn (gzip pads with zeros
// after the last, or starts another), and hands what comes out to `take` a piece at a time until
// it returns false. Empty, or why the data cannot be inflated.
std::string Inflate(const ProbeInput& input,
                    const std::function<bool(std::span<const std::uint8_t>)>& take) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return "zlib cannot start";
  std::vector<std::uint8_t> in(kChunk), decoded(kChunk);
  std::uint64_t in_offset = 0;
  bool member_ended = false;
  bool taking = true;
  std::string why;
  while (why.empty() && taking) {
    std::uint64_t left = input.size > in_offset ? input.size - in_offset : 0;
    if (left == 0) {
      if (!member_ended) why = "the gzip data end too early; the file is cut short";
      break;
    }
    std::size_t n =
        input.ReadUpTo(in_offset, std::span(in).first(std::min<std::uint64_t>(left, in.size())));
    if (n == 0) {
      why = errno == 0 ? "the file got shorter while it was read" : std::strerror(errno);
      break;
    }
    in_offset += n;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    bool pending = false;  // output left in zlib when the buffer filled up
    while (why.empty() && taking) {
      if (member_ended) {
        if (z.avail_in == 0) break;
        if (z.next_in[0] == 0) {
          ++z.next_in;
          --z.avail_in;
          continue;
        }
        if (z.next_in[0] != kGzipId1 || (z.avail_in >= 2 && z.next_in[1] != kGzipId2)) {
          why = "there are bytes after the gzip data that are no gzip member";
          break;
        }
        inflateReset(&z);
        member_ended = false;
      }
      if (z.avail_in == 0 && !pending) break;
      z.next_out = decoded.data();
      z.avail_out = static_cast<uInt>(decoded.size());
      int result = inflate(&z, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        why =
            std::string("the gzip data are damaged (") + (z.msg != nullptr ? z.msg : "zlib") + ")";
        break;
      }
      std::size_t produced = decoded.size() - z.avail_out;
      if (produced > 0 && !take(std::span(decoded).first(produced))) taking = false;
      pending = z.avail_out == 0;
      if (result == Z_STREAM_END) {
        member_ended = true;
        pending = false;
      } else if (result == Z_BUF_ERROR) {
        break;  // it needs more input
      }
    }
  }
  inflateEnd(&z);
  return why;
}

// Inflates the gzip file into an unlinked temporary file (sparse where the data are zeros) of at
// most `limit` bytes and returns its descriptor; -1 with one line in `error` when the data are
// damaged, larger than `limit`, or cannot be stored.
int InflateToTemporary(const HostFile& file, std::uint64_t limit, std::string& error) {
  int out = AnonymousFile();
  if (out < 0) {
    error = std::string("cannot make a temporary file to inflate it into: ") + std::strerror(errno);
    return -1;
  }
  std::uint64_t out_offset = 0;
  std::string unkept;  // why the inflated data could not be kept
  std::string why = Inflate(InputOf(file, {}), [&](std::span<const std::uint8_t> piece) {
    if (out_offset + piece.size() > limit) {
      unkept = "it inflates to more than " + std::to_string(limit) +
               " bytes, more than the drive can be";
      return false;
    }
    // Runs of zeros stay holes: an inflated fixed disk costs only what it holds.
    bool zeros = std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; });
    if (!zeros && !WriteFully(out, out_offset, piece)) {
      unkept = std::string("cannot store the inflated image: ") + std::strerror(errno);
      return false;
    }
    out_offset += piece.size();
    return true;
  });
  if (why.empty()) why = unkept;
  if (why.empty() && ::ftruncate(out, static_cast<off_t>(out_offset)) != 0) {
    why = std::string("cannot store the inflated image: ") + std::strerror(errno);
  }
  if (!why.empty()) {
    ::close(out);
    error = why;
    return -1;
  }
  return out;
}

bool IsGzip(const ProbeInput& input) {
  return !input.block_device && input.head[0] == kGzipId1 && input.head[1] == kGzipId2 &&
         input.head[2] == kGzipDeflate;
}

// As the programs serve it: a diskette container inside is the container, else raw sectors. What
// lies past the most a container may have is not inflated here (the programs inflate it all).
void HoldsGzip(const ProbeInput& input, ImageProbe& result) {
  std::vector<std::uint8_t> inner;
  std::string why = Inflate(input, [&](std::span<const std::uint8_t> piece) {
    const std::size_t room = kMaxArchiveBytes + 1 - inner.size();
    inner.insert(inner.end(), piece.begin(),
                 piece.begin() + static_cast<std::ptrdiff_t>(std::min(piece.size(), room)));
    return inner.size() <= kMaxArchiveBytes;
  });
  if (!why.empty()) {
    result.reason = "a gzip file that cannot be decompressed";
    return;
  }
  const bool larger = inner.size() > kMaxArchiveBytes;
  if (!larger && RecogniseArchive(inner) != nullptr) {
    result.medium = ProbedMedium::Diskette;
    return;
  }
  HoldsRawSectors(std::span(inner).first(std::min<std::size_t>(inner.size(), kSectorSize)),
                  larger ? kMaxArchiveBytes : inner.size(), larger, result);
}

// The inflated data of a gzip image that is raw sectors: write-protected, since writing to it
// would change nothing the user keeps.
class InflatedSectors final : public ImageMedium {
 public:
  InflatedSectors(Fd fd, std::uint64_t bytes) : fd_(std::move(fd)), bytes_(bytes) {}
  std::uint64_t data_bytes() const override { return bytes_; }
  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    return ReadFully(fd_.get(), lba * kSectorSize, out.first(count * kSectorSize))
               ? DiskStatus::Success
               : DiskStatus::CrcError;
  }
  DiskStatus Write(std::uint64_t, std::uint32_t, std::span<const std::uint8_t>) override {
    return DiskStatus::WriteProtected;
  }

 private:
  Fd fd_;
  std::uint64_t bytes_;
};

// The most a gzip image may inflate to, into a sparse temporary file: more than any disk a
// program here is pointed at, and bounded so that a crafted file cannot fill the host's disk
// with holes for ever.
constexpr std::uint64_t kMaxInflatedBytes = std::uint64_t{1} << 40;

std::unique_ptr<ImageMedium> OpenGzip(const ImageFormat&, std::unique_ptr<HostFile> file,
                                      std::span<const std::uint8_t>, HostError& error) {
  std::string why;
  Fd inflated(InflateToTemporary(*file, kMaxInflatedBytes, why));
  if (!inflated.valid()) {
    error = CannotOpen(file->path() + ": gzip (zlib): " + why);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(inflated.get(), &st) != 0) {
    error = CannotOpen(file->path() + ": gzip (zlib): " + std::strerror(errno));
    return nullptr;
  }
  auto bytes = static_cast<std::uint64_t>(st.st_size);
  // A compressed diskette container (disk.imd.gz) is the container.
  if (bytes <= kMaxArchiveBytes) {
    std::vector<std::uint8_t> whole(bytes);
    if (ReadFully(inflated.get(), 0, whole)) {
      if (const ArchiveFormat* format = RecogniseArchive(whole)) {
        return DecodeArchive(file->path(), whole, *format, error);
      }
    }
  }
  if (bytes < kSectorSize) {
    error = CannotOpen(file->path() + ": gzip (zlib): it inflates to " + ByteCount(bytes) +
                       ", too few for a disk image");
    return nullptr;
  }
  return std::make_unique<InflatedSectors>(std::move(inflated), bytes);
}

// Compresses what is written to it as one gzip member into the file open on `fd`.
class GzipWriter {
 public:
  explicit GzipWriter(int fd);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  // False with one line in error() when the data cannot be compressed or written.
  bool Write(std::span<const std::uint8_t> data);
  bool Finish();
  const std::string& error() const { return error_; }

 private:
  bool Pump(int flush);
  struct Stream;
  int fd_;
  std::unique_ptr<Stream> stream_;
  std::string error_;
};

struct GzipWriter::Stream {
  z_stream z{};
  bool started = false;
};

GzipWriter::GzipWriter(int fd) : fd_(fd), stream_(std::make_unique<Stream>()) {
  if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) == Z_OK) {
    stream_->started = true;
  } else {
    error_ = "zlib cannot start";
  }
}

GzipWriter::~GzipWriter() {
  if (stream_->started) deflateEnd(&stream_->z);
}

bool GzipWriter::Pump(int flush) {
  std::vector<std::uint8_t> out(kChunk);
  int result = Z_OK;
  do {
    stream_->z.next_out = out.data();
    stream_->z.avail_out = static_cast<uInt>(out.size());
    result = deflate(&stream_->z, flush);
    if (result == Z_STREAM_ERROR) {
      error_ = "zlib failed";
      return false;
    }
    std::size_t produced = out.size() - stream_->z.avail_out;
    if (!WriteStream(fd_, std::span(out).first(produced))) {
      error_ = std::strerror(errno);
      return false;
    }
  } while (stream_->z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  return true;
}

bool GzipWriter::Write(std::span<const std::uint8_t> data) {
  if (!error_.empty()) return false;
  while (!data.empty()) {
    std::size_t piece = std::min<std::size_t>(data.size(), kChunk);
    stream_->z.next_in = const_cast<Bytef*>(data.data());
    stream_->z.avail_in = static_cast<uInt>(piece);
    if (!Pump(Z_NO_FLUSH)) return false;
    data = data.subspan(piece);
  }
  return true;
}

bool GzipWriter::Finish() {
  if (!error_.empty()) return false;
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  return Pump(Z_FINISH);
}

bool WriteGzip(const ImageFormat&, DiskImage& image, int fd, const std::string&,
               std::uint64_t& bad_sectors, std::string& error) {
  GzipWriter gzip(fd);
  bool written = ReadWholeDrive(image, bad_sectors,
                                [&](std::uint64_t, std::span<const std::uint8_t> piece) {
                                  return gzip.Write(piece);
                                }) &&
                 gzip.Finish();
  if (!written) error = gzip.error();
  return written;
}

constexpr std::string_view kGzipSuffixes[] = {".gz"};

}  // namespace

extern const ImageFormat kGzipFormat{.name = "gzip-compressed image",
                                     .word = "gzip",
                                     .report_kind = "gzip",
                                     .suffixes = kGzipSuffixes,
                                     .min_bytes = 3,
                                     .probe = IsGzip,
                                     .holds = HoldsGzip,
                                     .open = OpenGzip,
                                     .write = WriteGzip};

}  // namespace pc::host
