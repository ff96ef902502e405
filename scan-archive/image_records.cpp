// The record scan of an image file: raw sectors read straight from it.
#include "scan-archive/image_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/api/bios.h"

namespace scan {
namespace {

constexpr std::uint64_t kSector = pc::kSectorSize;
// A fixed VHD's footer: the last 512 bytes, after the disk's data.
constexpr std::uint64_t kVhdFooter = 512;

class FileSource final : public SectorSource {
 public:
  FileSource(int fd, std::uint64_t sectors) : fd_(fd), sectors_(sectors) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t sector_count() const override { return sectors_; }

  bool Read(std::uint64_t lba, std::span<std::uint8_t> out, std::string& why) override {
    std::size_t done = 0;
    while (done < kSector) {
      const ssize_t n =
          ::pread(fd_, out.data() + done, kSector - done, static_cast<off_t>(lba * kSector + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::string("cannot read: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) {
        why = "the image ends inside the sector (it changed while it was read)";
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t sectors_;
};

// The file at `path`, resolved and opened read-only; null with why.
std::unique_ptr<FileSource> OpenSource(const std::string& path, const std::string& format,
                                       std::string& why) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return nullptr;
  }
  const std::string real = resolved;
  std::free(resolved);
  const int fd = ::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    why = std::string("cannot open: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  std::uint64_t bytes = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    bytes = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  } else {
    ::close(fd);
    why = "not a regular file or block device";
    return nullptr;
  }
  if (format == "fixed-vhd") bytes = bytes >= kVhdFooter ? bytes - kVhdFooter : 0;
  return std::make_unique<FileSource>(fd, bytes / kSector);
}

}  // namespace

bool RecordScanReads(const std::string& format) {
  return format == "raw" || format == "fixed-vhd";
}

RecordScan ScanImageRecords(const std::string& path, const std::string& format, bool fixed_disk) {
  if (!RecordScanReads(format)) {
    return {{UnreadMedium(fixed_disk, "the record scan reads raw images and fixed VHDs, not a " +
                                          format +
                                          " image: its records were seen only by the "
                                          "programs")},
            std::nullopt};
  }
  std::string why;
  const std::unique_ptr<FileSource> source = OpenSource(path, format, why);
  if (!source) return {{UnreadMedium(fixed_disk, why)}, std::nullopt};
  return ScanRecords(*source, fixed_disk);
}

}  // namespace scan
