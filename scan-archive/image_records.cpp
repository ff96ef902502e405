// The record scan of an image file: raw sectors read straight from it, containers through the
// platform's media layer.
#include "scan-archive/image_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "bootcode/profile_plain.h"
#include "platform/api/bios.h"
#include "platform/host/media/disk_image.h"

namespace scan {
namespace {

constexpr std::uint64_t kSector = pc::kSectorSize;
// A fixed VHD's footer: the last 512 bytes, after the disk's data.
constexpr std::uint64_t kVhdFooter = 512;
// Runs of unknown code an image is given (ScanImageRecords): no real disk has nearly as many
// records of code of its own.
constexpr std::size_t kMaxProfiledRuns = 64;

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

// A container as the media layer serves it to a drive, with the geometry it records.
class MediumSource final : public SectorSource {
 public:
  explicit MediumSource(std::unique_ptr<pc::host::DiskImage> image) : image_(std::move(image)) {}

  std::uint64_t sector_count() const override { return image_->sector_count(); }

  bool Read(std::uint64_t lba, std::span<std::uint8_t> out, std::string& why) override {
    // Unserved: no program is given these bytes, and none compares a later write with them.
    const pc::DiskStatus status = image_->ReadUnserved(lba, 1, out.first(kSector));
    if (status == pc::DiskStatus::Success) return true;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto code = static_cast<unsigned>(status);
    why = std::string("the container serves it with BIOS status ") + kDigits[code >> 4] +
          kDigits[code & 0x0F] + "h";
    return false;
  }

  std::optional<TrackShape> shape() const override {
    const pc::Geometry& g = image_->geometry();
    return TrackShape{g.heads, g.sectors};
  }

 private:
  std::unique_ptr<pc::host::DiskImage> image_;
};

// The file at `path`, resolved and opened read-only; null with why.
std::unique_ptr<FileSource> OpenFile(const std::string& path, bool vhd, std::string& why) {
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
  if (vhd) bytes = bytes >= kVhdFooter ? bytes - kVhdFooter : 0;
  return std::make_unique<FileSource>(fd, bytes / kSector);
}

// Runs each record of `scan` whose code the catalogue does not know through `profiler`, as the
// scan named it (a hidden block read as the record it was displaced from; a sector of track 0
// without the boot signature has no boot code, and is not run). A run is the same for the same
// bytes from the same drive of the same disk, and is made once; a hostile table can list
// thousands of records, and past kMaxProfiledRuns the rest are not run.
void ProfileUnknownRecords(RecordScan& scan, SectorSource& source, bootcode::Profiler& profiler) {
  const TrackShape shape = scan.shape.value_or(TrackShape{});
  bootcode::DiskAccess disk;
  disk.sector_count = source.sector_count();
  const std::uint64_t per_cylinder = std::uint64_t{shape.heads} * shape.sectors;
  disk.geometry = {
      static_cast<std::uint32_t>(per_cylinder == 0 ? 0 : disk.sector_count / per_cylinder),
      shape.heads, shape.sectors};
  disk.read = [&source](std::uint64_t lba, pc::SectorBuffer& out) {
    std::string why;
    return lba < source.sector_count() && source.Read(lba, out, why);
  };
  std::map<std::pair<pc::SectorBuffer, std::uint8_t>, bootcode::PlainBehaviour> runs;
  for (Record& r : scan.records) {
    if (!r.checked || !r.lba) continue;
    if (!r.boot_code || r.boot_code->kind != bootcode::CodeKind::Unknown) continue;
    pc::SectorBuffer sector{};
    std::string why;
    if (!source.Read(*r.lba, sector, why)) continue;
    const auto key = std::make_pair(sector, r.bios_drive);
    auto run = runs.find(key);
    if (run == runs.end()) {
      if (runs.size() == kMaxProfiledRuns) continue;
      run = runs.emplace(key, bootcode::ToPlain(profiler.Run(sector, disk, r.bios_drive))).first;
    }
    r.behaviour = run->second;
  }
}

RecordScan ScanSource(SectorSource& source, bool fixed_disk, const RecordInspector* inspector,
                      bootcode::Profiler* profiler) {
  RecordScan scan = ScanRecords(source, fixed_disk, inspector);
  if (profiler != nullptr) ProfileUnknownRecords(scan, source, *profiler);
  return scan;
}

}  // namespace

RecordScan ScanImageRecords(const std::string& path, std::string_view word, bool refused,
                            bool fixed_disk, const RecordInspector* inspector,
                            bootcode::Profiler* profiler) {
  const auto unread = [fixed_disk](const std::string& why) {
    return RecordScan{{UnreadMedium(fixed_disk, why)}, std::nullopt};
  };
  if (refused) {
    return unread("the programs refuse " + std::string(word) +
                  " images, and the record scan reads none either");
  }
  std::string why;
  if (word == "raw" || word == "fixed-vhd") {
    const std::unique_ptr<FileSource> source = OpenFile(path, word == "fixed-vhd", why);
    if (!source) return unread(why);
    return ScanSource(*source, fixed_disk, inspector, profiler);
  }
  pc::HostError error;
  std::unique_ptr<pc::host::DiskImage> image = pc::host::DiskImage::Open(
      path, fixed_disk ? pc::MediaKind::FixedDisk : pc::MediaKind::Diskette, std::nullopt, error);
  if (!image) return unread(error.text);
  MediumSource source(std::move(image));
  return ScanSource(source, fixed_disk, inspector, profiler);
}

KeptContainers::KeptContainers() {
  pc::host::KeepDecodedMedia(true);
}

KeptContainers::~KeptContainers() {
  pc::host::KeepDecodedMedia(false);
}

HandedContainer HandOverContainer() {
  pc::host::HandedMedium handed = pc::host::HandOverKeptMedium();
  return {handed.fd, std::move(handed.what)};
}

bool TakeContainer(int fd, const std::string& what) {
  return pc::host::TakeHandedMedium(fd, what);
}

}  // namespace scan
