// Raw sectors: an image file or a block device that holds the disk as it lies, sector 0 first.
#include <utility>

#include "platform/host/media/image_format.h"

namespace pc::host {
namespace {

class RawSectors final : public ImageMedium {
 public:
  RawSectors(std::unique_ptr<HostFile> file, std::uint64_t data_bytes)
      : file_(std::move(file)), data_bytes_(data_bytes) {}

  std::uint64_t data_bytes() const override { return data_bytes_; }

  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    return file_->ReadSectors(lba * kSectorSize, out.first(count * kSectorSize));
  }

  DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                   std::span<const std::uint8_t> in) override {
    return file_->WriteSectors(lba * kSectorSize, in.first(count * kSectorSize), note_);
  }

  DiskStatus ReadFromMedium(std::uint64_t lba, std::uint32_t count,
                            std::span<std::uint8_t> out) override {
    return file_->ReadSectorsFromMedium(lba * kSectorSize, out.first(count * kSectorSize));
  }

  std::string TakeWriteNote() override { return std::exchange(note_, {}); }

 private:
  std::unique_ptr<HostFile> file_;
  std::string note_;
  std::uint64_t data_bytes_;
};

bool IsBlockDevice(const HostFile& file, std::span<const std::uint8_t>) {
  return file.block_device();
}

bool Always(const HostFile&, std::span<const std::uint8_t>) {
  return true;
}

std::unique_ptr<ImageMedium> OpenWhole(const ImageFormat&, std::unique_ptr<HostFile> file,
                                       std::span<const std::uint8_t>, HostError&) {
  std::uint64_t bytes = file->size();
  return ServeRawSectors(std::move(file), bytes);
}

}  // namespace

std::unique_ptr<ImageMedium> ServeRawSectors(std::unique_ptr<HostFile> file,
                                             std::uint64_t data_bytes) {
  return std::make_unique<RawSectors>(std::move(file), data_bytes);
}

extern const ImageFormat kBlockDeviceFormat{"block device", IsBlockDevice, OpenWhole,
                                            "block-device"};
extern const ImageFormat kRawImageFormat{"raw image", Always, OpenWhole};

}  // namespace pc::host
