// The table of image formats: the first row whose probe claims a file serves it, and tells what
// it holds; the rows with a writer make the copies their suffixes name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/host/media/decoded_media.h"
#include "platform/host/media/image_medium.h"

namespace pc::host {

// Containers that hold a disk in other than raw sectors, refused with the hint to convert them
// (image_refused.cpp).
extern const ImageFormat kQcow2Format, kQedFormat, kVmdkFormat, kVmdkDescriptorFormat, kVhdxFormat,
    kVdiFormat, kAffFormat;
// image_vhd.cpp
extern const ImageFormat kVhdFooterAtStartFormat, kFixedVhdFormat;
// image_raw.cpp
extern const ImageFormat kBlockDeviceFormat, kRawImageFormat;
// image_libdsk.cpp, image_gzip.cpp
extern const ImageFormat kImageDiskFormat, kTeleDiskFormat, kCopyQmFormat, kLdbsFormat, kCfiFormat,
    kGzipFormat;
// image_ewf.cpp
extern const ImageFormat kEwfFormat;

namespace {

// In the order they are tried. A dynamic or differencing VHD starts with a copy of its footer,
// so it is known before a fixed VHD, whose footer ends the file; raw sectors take whatever is
// left.
constexpr const ImageFormat* kImageFormats[] = {
    &kGzipFormat,
    &kImageDiskFormat,
    &kTeleDiskFormat,
    &kCopyQmFormat,
    &kLdbsFormat,
    &kEwfFormat,
    &kQcow2Format,
    &kQedFormat,
    &kVmdkFormat,
    &kVmdkDescriptorFormat,
    &kVhdxFormat,
    &kVdiFormat,
    &kAffFormat,
    &kVhdFooterAtStartFormat,
    &kFixedVhdFormat,
    &kBlockDeviceFormat,
    // CFI has no header; it is known by walking its tracks, after every format that has one.
    &kCfiFormat,
    &kRawImageFormat,
};

bool Claims(const ImageFormat& format, const ProbeInput& input) {
  return input.size >= format.min_bytes &&
         input.head.size() >= std::min<std::uint64_t>(format.min_bytes, kSectorSize) &&
         format.probe(input);
}

// The first row that claims the file; the raw image's claims every one.
const ImageFormat* Claiming(const ProbeInput& input) {
  for (const ImageFormat* format : kImageFormats) {
    if (Claims(*format, input)) return format;
  }
  return nullptr;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool HasSuffixOf(const ImageFormat& format, std::string_view lower_name) {
  return std::any_of(format.suffixes.begin(), format.suffixes.end(), [&](std::string_view s) {
    return lower_name.size() >= s.size() && lower_name.substr(lower_name.size() - s.size()) == s;
  });
}

// Up to out.size() bytes at `offset` of the file open on `fd`, fewer at its end; errno is 0
// unless a read failed.
std::size_t ReadSome(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  errno = 0;
  while (done < out.size()) {
    ssize_t n = RetryOnEintr([&] {
      return ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

std::span<const ImageFormat* const> ImageFormats() {
  return kImageFormats;
}

std::string_view ImageProbe::word() const {
  return format != nullptr ? format->word : std::string_view();
}

std::size_t ProbeInput::ReadUpTo(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (read) return read(offset, out);
  errno = 0;
  // What lies in `bytes`, which start at `start` of the file.
  auto from = [&](std::span<const std::uint8_t> bytes, std::uint64_t start) -> std::size_t {
    if (offset < start || offset - start >= bytes.size()) return 0;
    const std::size_t at = static_cast<std::size_t>(offset - start);
    const std::size_t n = std::min(out.size(), bytes.size() - at);
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    return n;
  };
  if (std::size_t n = from(head, 0); n != 0) return n;
  return tail.size() <= size ? from(tail, size - tail.size()) : 0;
}

ProbeInput InputOf(const HostFile& file, std::span<const std::uint8_t> head) {
  ProbeInput input;
  input.size = file.size();
  input.head = head;
  input.block_device = file.block_device();
  input.file = &file.opened_stat();
  input.read = [&file](std::uint64_t offset, std::span<std::uint8_t> out) -> std::size_t {
    errno = 0;
    if (offset >= file.size()) return 0;
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), file.size() - offset));
    return file.ReadAt(offset, out.first(n)) ? n : 0;
  };
  return input;
}

ImageProbe ProbeImage(ProbeInput input) {
  ImageProbe result;
  if (input.size == 0) {
    result.reason = "empty file (0 bytes)";
    return result;
  }
  if (input.head.size() > input.size) input.head = input.head.first(input.size);
  if (input.tail.size() > input.size) input.tail = input.tail.last(input.size);
  result.format = Claiming(input);
  if (result.format == nullptr) {
    result.reason = "no image format claims it";
    return result;
  }
  result.format->holds(input, result);
  return result;
}

ImageProbe ProbeImageFile(const std::string& path) {
  ImageProbe result;
  auto none = [&](std::string reason) {
    result.reason = std::move(reason);
    return result;
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return none(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return none(std::string("cannot read: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return none("a directory, not an image");
  ProbeInput input;
  input.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(fd.get(), 0, SEEK_END);
    input.size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    input.block_device = true;
  } else if (!S_ISREG(st.st_mode)) {
    return none("not a regular file or block device");
  }
  SectorBuffer first{};
  const std::size_t got = ReadSome(
      fd.get(), 0, std::span(first).first(std::min<std::uint64_t>(input.size, kSectorSize)));
  if (errno != 0) return none(std::string("cannot read: ") + std::strerror(errno));
  input.head = std::span(first).first(got);
  input.file = &st;
  input.read = [&fd](std::uint64_t offset, std::span<std::uint8_t> out) {
    return ReadSome(fd.get(), offset, out);
  };
  return ProbeImage(std::move(input));
}

const ImageFormat& WriterForName(std::string_view path) {
  const std::string name = Lower(path);
  for (const ImageFormat* format : kImageFormats) {
    if (format->write != nullptr && HasSuffixOf(*format, name)) return *format;
  }
  return kRawImageFormat;
}

bool HasImageSuffix(std::string_view name) {
  const std::string lower = Lower(name);
  return std::any_of(std::begin(kImageFormats), std::end(kImageFormats),
                     [&](const ImageFormat* format) { return HasSuffixOf(*format, lower); });
}

std::unique_ptr<ImageMedium> OpenImageMedium(const std::string& path, HostError& error,
                                             std::string_view& report_kind, OpenedFile* opened) {
  report_kind = kRawImageFormat.report_kind;
  std::unique_ptr<HostFile> file = HostFile::Open(path, error);
  if (file == nullptr) return nullptr;
  if (opened != nullptr) *opened = {file->opened_stat(), file->size()};
  // A compressed container may be smaller than a sector: the probes see what there is.
  SectorBuffer first{};
  std::span<const std::uint8_t> head =
      std::span(first).first(std::min<std::uint64_t>(file->size(), kSectorSize));
  if (!file->ReadAt(0, std::span(first).first(head.size()))) {
    if (file->size() < kSectorSize) {
      error = CannotOpen(path + ": " + ByteCount(file->size()) + " is too small for a disk image");
    } else {
      error = CannotOpen(path + ": cannot read the first sector: " +
                         (errno == 0 ? "unexpected end of file" : std::strerror(errno)));
    }
    return nullptr;
  }
  const ImageFormat* format = Claiming(InputOf(*file, head));
  if (format == nullptr) {
    error = CannotOpen(path + ": no image format claims the file");
    return nullptr;
  }
  report_kind = file->block_device() ? kBlockDeviceFormat.report_kind : format->report_kind;
  const struct stat st = file->opened_stat();
  if (std::unique_ptr<ImageMedium> kept = KeptMedium(st, *format)) return kept;
  return KeepMedium(st, *format, format->open(*format, std::move(file), head, error));
}

std::string ConvertHint(const std::string& path, std::string_view what) {
  return path + ": " + std::string(what) + ", not raw sectors; convert it first with " +
         "`qemu-img convert -O raw " + path + " OUT.img`";
}

}  // namespace pc::host
