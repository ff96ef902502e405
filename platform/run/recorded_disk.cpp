// The recording (and, under --read-only, refusing) drive in front of a disk image.
#include "platform/run/recorded_disk.h"

#include <vector>

#include "platform/host/files/sha256.h"

namespace pc::host {
namespace {

class Recorded final : public DiskImage {
 public:
  Recorded(std::unique_ptr<DiskImage> inner, std::uint8_t bios_drive, bool read_only,
           RunRecord& record)
      : inner_(std::move(inner)), bios_drive_(bios_drive), read_only_(read_only), record_(record) {}

  const std::string& path() const override { return inner_->path(); }
  MediaKind kind() const override { return inner_->kind(); }
  const Geometry& geometry() const override { return inner_->geometry(); }
  std::uint64_t sector_count() const override { return inner_->sector_count(); }
  std::string_view report_kind() const override { return inner_->report_kind(); }
  std::uint32_t medium_number() const override { return inner_->medium_number(); }

  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    return inner_->Read(lba, count, out);
  }
  DiskStatus ReadUnserved(std::uint64_t lba, std::uint32_t count,
                          std::span<std::uint8_t> out) override {
    return inner_->ReadUnserved(lba, count, out);
  }

  void MediaCheck() override { inner_->MediaCheck(); }
  void ForgetReads() override { inner_->ForgetReads(); }

  DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                   std::span<const std::uint8_t> in) override {
    std::vector<std::optional<std::string>> before(count);
    std::vector<std::optional<SectorBuffer>> before_bytes(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      SectorBuffer sector{};
      if (inner_->ReadUnserved(lba + i, 1, sector) != DiskStatus::Success) continue;
      before[i] = Sha256Hex(sector);
      before_bytes[i] = sector;
    }
    // Under --read-only the image is never asked to write: it stays opened for reading only.
    const DiskStatus status =
        read_only_ ? DiskStatus::WriteProtected : inner_->Write(lba, count, in);
    for (std::uint32_t i = 0; i < count; ++i) {
      RecordedSectorWrite w;
      w.bios_drive = bios_drive_;
      w.medium = inner_->medium_number();
      w.lba = lba + i;
      w.service = record_.service;
      w.status = static_cast<std::uint8_t>(status);
      w.before = before[i];
      w.after = status == DiskStatus::Success ? SectorDigest(lba + i) : before[i];
      w.sequence = record_.NextSequence();
      w.before_bytes = before_bytes[i];
      record_.sector_writes.push_back(std::move(w));
    }
    return status;
  }

 private:
  std::optional<std::string> SectorDigest(std::uint64_t lba) {
    SectorBuffer sector{};
    if (inner_->ReadUnserved(lba, 1, sector) != DiskStatus::Success) return std::nullopt;
    return Sha256Hex(sector);
  }

  std::unique_ptr<DiskImage> inner_;
  std::uint8_t bios_drive_;
  bool read_only_;
  RunRecord& record_;
};

}  // namespace

std::unique_ptr<DiskImage> RecordedDisk(std::unique_ptr<DiskImage> image, std::uint8_t bios_drive,
                                        bool read_only, RunRecord& record) {
  return std::make_unique<Recorded>(std::move(image), bios_drive, read_only, record);
}

std::string MediumKind(const DiskMedium& image) {
  return std::string(image.report_kind());
}

}  // namespace pc::host
