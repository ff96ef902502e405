// Containers decoded whole into memory, kept for the next open of the same file.
#include "platform/host/media/decoded_media.h"

#include <optional>

#include "platform/host/media/disk_image.h"
#include "platform/host/media/host_file.h"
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

}  // namespace pc::host
