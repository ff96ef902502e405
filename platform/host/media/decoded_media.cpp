// Containers decoded whole into memory, kept for the next open of the same file.
#include "platform/host/media/decoded_media.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "platform/host/files/fd.h"
#include "platform/host/media/disk_image.h"
#include "platform/host/media/host_file.h"
#include "platform/host/media/image_format.h"
#include "platform/host/media/image_medium.h"

namespace pc::host {
namespace {

// What makes an open the same file as it was: were any of these to change, it has been written
// or replaced since.
struct FileKey {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec modified;
  struct timespec changed;
  const ImageFormat* format;

  bool operator==(const FileKey& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
           format == other.format;
  }
};

FileKey KeyOf(const struct stat& st, const ImageFormat* format) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, format};
}

// A view of a kept medium: its reads are the kept one's, its writes refused as the kept one's
// are (a decoded container is never written; an overlay in front takes repairs).
class KeptView final : public ImageMedium {
 public:
  explicit KeptView(std::shared_ptr<ImageMedium> kept) : kept_(std::move(kept)) {}
  std::uint64_t data_bytes() const override { return kept_->data_bytes(); }
  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    return kept_->Read(lba, count, out);
  }
  DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                   std::span<const std::uint8_t> in) override {
    return kept_->Write(lba, count, in);
  }
  DiskStatus ReadFromMedium(std::uint64_t lba, std::uint32_t count,
                            std::span<std::uint8_t> out) override {
    return kept_->ReadFromMedium(lba, count, out);
  }
  std::optional<Geometry> container_geometry() const override {
    return kept_->container_geometry();
  }
  std::string container_name() const override { return kept_->container_name(); }
  std::string stored_md5() const override { return kept_->stored_md5(); }

 private:
  std::shared_ptr<ImageMedium> kept_;
};

struct Kept {
  bool on = false;
  std::optional<FileKey> key;
  std::shared_ptr<ImageMedium> medium;
  std::optional<FileKey> bytes_key;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
};

Kept& State() {
  static Kept kept;
  return kept;
}

// Inflated bytes belong to the file, whatever format reads them.
const ImageFormat* const kAnyFormat = nullptr;

}  // namespace

void KeepDecodedMedia(bool keep) {
  State() = Kept{};
  State().on = keep;
  RememberLoopDevices(keep);
}

std::unique_ptr<ImageMedium> KeptMedium(const struct stat& st, const ImageFormat& format) {
  Kept& kept = State();
  if (!kept.on || !kept.key || !(*kept.key == KeyOf(st, &format))) return nullptr;
  return std::make_unique<KeptView>(kept.medium);
}

std::unique_ptr<ImageMedium> KeepMedium(const struct stat& st, const ImageFormat& format,
                                        std::unique_ptr<ImageMedium> medium) {
  Kept& kept = State();
  if (!kept.on || medium == nullptr || !medium->decoded_whole()) return medium;
  kept.key = KeyOf(st, &format);
  kept.medium = std::move(medium);
  return std::make_unique<KeptView>(kept.medium);
}

std::shared_ptr<const std::vector<std::uint8_t>> KeptBytes(const struct stat& st) {
  Kept& kept = State();
  if (!kept.on || !kept.bytes_key || !(*kept.bytes_key == KeyOf(st, kAnyFormat))) return nullptr;
  return kept.bytes;
}

void KeepBytes(const struct stat& st, std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  Kept& kept = State();
  if (!kept.on) return;
  kept.bytes_key = KeyOf(st, kAnyFormat);
  kept.bytes = std::move(bytes);
}

// ---------------------------------------------------------------------------------------------
// A kept medium handed to another process: a sealed memory file that holds its sectors and,
// unless every sector reads without a failure, a byte of status for each (the medium's own file
// where it has one, else a copy); and a description of the file it was decoded from, of where
// they lie and of how it reads, its fields in this host's byte order (both ends are this program
// on this host).

namespace {

// More than the largest diskette container or gzip diskette holds.
constexpr std::uint64_t kMaxHandedSectors = std::uint64_t{1} << 16;
constexpr std::uint32_t kHandOverPieceSectors = 128;
constexpr int kHandedSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
// The status offset of a copy whose every sector reads without a failure: there are none.
constexpr std::uint64_t kNoStatus = UINT64_MAX;

template <typename T>
void PutField(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

template <typename T>
bool TakeField(const std::string& in, std::size_t& at, T& value) {
  if (in.size() - at < sizeof(T)) return false;
  std::memcpy(&value, in.data() + at, sizeof(T));
  at += sizeof(T);
  return true;
}

// The sectors and statuses of a handed medium, read as a decoded diskette reads: a transfer stops
// at the first sector that fails, and one with a CRC error still has its data in the buffer.
class HandedView final : public ImageMedium {
 public:
  HandedView(void* map, std::size_t map_bytes, std::uint64_t sectors, std::uint64_t data_at,
             std::uint64_t status_at, std::string name, std::optional<Geometry> geometry,
             std::string stored_md5)
      : map_(map),
        map_bytes_(map_bytes),
        data_(static_cast<const std::uint8_t*>(map) + data_at),
        status_(status_at == kNoStatus ? nullptr
                                       : static_cast<const std::uint8_t*>(map) + status_at),
        sectors_(sectors),
        name_(std::move(name)),
        geometry_(geometry),
        stored_md5_(std::move(stored_md5)) {}
  ~HandedView() override { ::munmap(map_, map_bytes_); }
  HandedView(const HandedView&) = delete;
  HandedView& operator=(const HandedView&) = delete;

  std::uint64_t data_bytes() const override { return sectors_ * kSectorSize; }
  std::optional<Geometry> container_geometry() const override { return geometry_; }
  std::string container_name() const override { return name_; }
  std::string stored_md5() const override { return stored_md5_; }
  bool decoded_whole() const override { return true; }
  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto status =
          status_ == nullptr ? DiskStatus::Success : static_cast<DiskStatus>(status_[lba + i]);
      if (status == DiskStatus::SectorNotFound) return status;
      std::copy_n(data_ + (lba + i) * kSectorSize, kSectorSize,
                  out.begin() + static_cast<std::ptrdiff_t>(std::size_t{i} * kSectorSize));
      if (status != DiskStatus::Success) return status;
    }
    return DiskStatus::Success;
  }
  DiskStatus Write(std::uint64_t, std::uint32_t, std::span<const std::uint8_t>) override {
    return DiskStatus::WriteProtected;
  }

 private:
  void* map_;
  std::size_t map_bytes_;
  const std::uint8_t* data_;
  const std::uint8_t* status_;  // null: every sector reads without a failure
  std::uint64_t sectors_;
  std::string name_;
  std::optional<Geometry> geometry_;
  std::string stored_md5_;
};

// Each sector of `medium` written to `fd`, and where the status each reads with lies after them
// (kNoStatus when all read without a failure), as one sector at a time would give them: a piece
// that reads whole is taken at once. False when the file cannot take them.
bool CopySectors(ImageMedium& medium, std::uint64_t sectors, int fd, std::uint64_t& status_at) {
  std::vector<std::uint8_t> piece(std::size_t{kHandOverPieceSectors} * kSectorSize);
  std::vector<std::uint8_t> status(sectors, static_cast<std::uint8_t>(DiskStatus::Success));
  bool failures = false;
  for (std::uint64_t lba = 0; lba < sectors;) {
    const auto n =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kHandOverPieceSectors, sectors - lba));
    const std::span<std::uint8_t> out = std::span(piece).first(std::size_t{n} * kSectorSize);
    if (medium.Read(lba, n, out) != DiskStatus::Success) {
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::span<std::uint8_t> one = out.subspan(std::size_t{i} * kSectorSize, kSectorSize);
        std::fill(one.begin(), one.end(), 0);
        status[lba + i] = static_cast<std::uint8_t>(medium.Read(lba + i, 1, one));
        failures = failures || status[lba + i] != static_cast<std::uint8_t>(DiskStatus::Success);
      }
    }
    if (!WriteStream(fd, out)) return false;
    lba += n;
  }
  status_at = failures ? sectors * kSectorSize : kNoStatus;
  return !failures || WriteStream(fd, status);
}

}  // namespace

HandedMedium HandOverKeptMedium() {
  Kept& kept = State();
  if (!kept.on || !kept.key || kept.medium == nullptr) return {};
  const std::span<const ImageFormat* const> formats = ImageFormats();
  const auto format = std::find(formats.begin(), formats.end(), kept.key->format);
  ImageMedium& medium = *kept.medium;
  const std::uint64_t sectors = medium.data_bytes() / kSectorSize;
  if (format == formats.end() || sectors == 0 || sectors > kMaxHandedSectors) return {};
  ImageMedium::SealedSectors sealed = medium.sealed_sectors();
  Fd fd;
  if (sealed.fd >= 0) {
    fd = Fd(::fcntl(sealed.fd, F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return {};
  } else {
    fd = Fd(::memfd_create("bootav-handed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd.valid() || !CopySectors(medium, sectors, fd.get(), sealed.status_at) ||
        ::fcntl(fd.get(), F_ADD_SEALS, kHandedSeals) != 0) {
      return {};
    }
    sealed.data_at = 0;
    sealed.bytes = sectors * kSectorSize + (sealed.status_at == kNoStatus ? 0 : sectors);
  }
  const FileKey& key = *kept.key;
  std::string what;
  PutField(what, static_cast<std::uint64_t>(key.device));
  PutField(what, static_cast<std::uint64_t>(key.inode));
  PutField(what, static_cast<std::int64_t>(key.size));
  for (const struct timespec& t : {key.modified, key.changed}) {
    PutField(what, static_cast<std::int64_t>(t.tv_sec));
    PutField(what, static_cast<std::int64_t>(t.tv_nsec));
  }
  PutField(what, static_cast<std::uint32_t>(format - formats.begin()));
  for (const std::uint64_t v : {sectors, sealed.bytes, sealed.data_at, sealed.status_at}) {
    PutField(what, v);
  }
  const std::optional<Geometry> geometry = medium.container_geometry();
  PutField(what, static_cast<std::uint8_t>(geometry.has_value()));
  const Geometry g = geometry.value_or(Geometry{});
  for (const std::uint32_t v : {g.cylinders, g.heads, g.sectors}) PutField(what, v);
  // The stored MD5, its length first; the name is the rest.
  const std::string stored_md5 = medium.stored_md5();
  PutField(what, static_cast<std::uint32_t>(stored_md5.size()));
  what += stored_md5;
  what += medium.container_name();
  return {fd.Release(), std::move(what)};
}

bool TakeHandedMedium(int fd, const std::string& what) {
  Kept& kept = State();
  if (!kept.on) return false;
  std::size_t at = 0;
  std::uint64_t device = 0, inode = 0, sectors = 0, bytes = 0, data_at = 0, status_at = 0;
  std::int64_t size = 0, times[4] = {};
  std::uint32_t index = 0;
  std::uint8_t has_geometry = 0;
  Geometry g;
  bool read =
      TakeField(what, at, device) && TakeField(what, at, inode) && TakeField(what, at, size);
  for (std::int64_t& t : times) read = read && TakeField(what, at, t);
  read = read && TakeField(what, at, index) && TakeField(what, at, sectors) &&
         TakeField(what, at, bytes) && TakeField(what, at, data_at) &&
         TakeField(what, at, status_at) && TakeField(what, at, has_geometry) &&
         TakeField(what, at, g.cylinders) && TakeField(what, at, g.heads) &&
         TakeField(what, at, g.sectors);
  std::uint32_t md5_length = 0;
  read = read && TakeField(what, at, md5_length) && md5_length <= what.size() - at;
  const std::span<const ImageFormat* const> formats = ImageFormats();
  struct stat st {};
  // The sectors and statuses lie inside the file, which nobody can change any more.
  const auto inside = [&](std::uint64_t offset, std::uint64_t length) {
    return offset <= bytes && length <= bytes - offset;
  };
  if (!read || index >= formats.size() || sectors == 0 || sectors > kMaxHandedSectors ||
      ::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != bytes ||
      !inside(data_at, sectors * kSectorSize) ||
      (status_at != kNoStatus && !inside(status_at, sectors)) ||
      (::fcntl(fd, F_GET_SEALS) & kHandedSeals) != kHandedSeals) {
    return false;
  }
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return false;
  FileKey key{};
  key.device = static_cast<dev_t>(device);
  key.inode = static_cast<ino_t>(inode);
  key.size = static_cast<off_t>(size);
  key.modified = {static_cast<time_t>(times[0]), static_cast<long>(times[1])};
  key.changed = {static_cast<time_t>(times[2]), static_cast<long>(times[3])};
  key.format = formats[index];
  kept.key = key;
  kept.medium = std::make_shared<HandedView>(
      map, bytes, sectors, data_at, status_at, what.substr(at + md5_length),
      has_geometry != 0 ? std::optional<Geometry>(g) : std::nullopt, what.substr(at, md5_length));
  return true;
}

}  // namespace pc::host
