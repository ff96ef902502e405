// Raw sectors: an image file or a block device that holds the disk as it lies, sector 0 first;
// what such sectors hold, told from their size and first sector; and copies saved as raw sectors.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/host/media/image_medium.h"
#include "platform/host/media/image_overlay.h"
#include "platform/layout/bpb.h"
#include "platform/layout/diskette_formats.h"
#include "platform/layout/partition_table.h"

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

bool IsBlockDevice(const ProbeInput& input) {
  return input.block_device;
}

bool Always(const ProbeInput&) {
  return true;
}

std::unique_ptr<ImageMedium> OpenWhole(const ImageFormat&, std::unique_ptr<HostFile> file,
                                       std::span<const std::uint8_t>, HostError& error) {
  std::uint64_t bytes = file->size();
  if (bytes < kSectorSize) {
    error = CannotOpen(file->path() + ": " + ByteCount(bytes) + " is too small for a disk image");
    return nullptr;
  }
  return ServeRawSectors(std::move(file), bytes);
}

void HoldsWhole(const ProbeInput& input, ImageProbe& result) {
  HoldsRawSectors(input.head, input.size, false, result);
}

// Runs of zeros stay holes, as they are in most images of large disks.
bool WriteRaw(const ImageFormat&, DiskImage& image, int fd, const std::string&,
              std::uint64_t& bad_sectors, std::string& error) {
  if (::ftruncate(fd, static_cast<off_t>(image.sector_count() * kSectorSize)) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return ReadWholeDrive(
      image, bad_sectors, [&](std::uint64_t lba, std::span<const std::uint8_t> piece) {
        bool zeros = std::all_of(piece.begin(), piece.end(), [](std::uint8_t b) { return b == 0; });
        if (zeros || WriteFully(fd, lba * kSectorSize, piece)) return true;
        error = std::strerror(errno);
        return false;
      });
}

constexpr std::uint32_t kMaxDisketteSectors = 5760;  // 2.88M

// The names raw images go by in archives.
constexpr std::string_view kRawSuffixes[] = {".img", ".ima", ".vfd", ".flp",
                                             ".dsk", ".raw", ".hdd", ".hd"};

}  // namespace

std::unique_ptr<ImageMedium> ServeRawSectors(std::unique_ptr<HostFile> file,
                                             std::uint64_t data_bytes) {
  return std::make_unique<RawSectors>(std::move(file), data_bytes);
}

bool IsDisketteSize(std::uint64_t bytes) {
  return layout::DisketteFormatOfSize(bytes) != nullptr;
}

bool LooksLikePartitionTable(std::span<const std::uint8_t> sector, std::uint64_t total_sectors) {
  if (sector.size() < kSectorSize || !layout::HasBootSignature(sector)) return false;
  int used = 0;
  for (std::size_t i = 0; i < layout::kPartitionEntryCount; ++i) {
    const layout::PartitionEntry e = layout::ReadPartitionEntry(sector, i);
    if (e.boot_indicator != 0x00 && e.boot_indicator != 0x80) return false;
    if (e.type == 0) continue;
    if (e.start_lba == 0 || e.sectors == 0) return false;
    if (total_sectors != 0 && e.start_lba >= total_sectors) return false;
    ++used;
  }
  return used > 0;
}

bool LooksLikeDisketteBoot(std::span<const std::uint8_t> sector) {
  if (sector.size() < kSectorSize) return false;
  const layout::Bpb b = layout::ReadBpb(sector);
  const unsigned per_cluster = b.sectors_per_cluster;
  if (b.bytes_per_sector != kSectorSize || per_cluster == 0 ||
      (per_cluster & (per_cluster - 1)) != 0 || b.reserved_sectors < 1 || b.fat_count < 1 ||
      b.fat_count > 2 || b.total16 == 0 || b.total16 > kMaxDisketteSectors || b.media < 0xF0 ||
      b.sectors_per_track < 1 || b.sectors_per_track > layout::kMaxSectorsPerTrack || b.heads < 1 ||
      b.heads > 2) {
    return false;
  }
  // The drive takes the geometry the block gives only up to the cylinders the BIOS addresses.
  const std::uint32_t per_cylinder = std::uint32_t{b.sectors_per_track} * b.heads;
  return (b.total16 + per_cylinder - 1) / per_cylinder <= layout::kMaxCylinders;
}

bool LooksLikeSuperfloppy(std::span<const std::uint8_t> sector, std::uint64_t disk_sectors) {
  if (sector.size() < kSectorSize) return false;
  const layout::Bpb b = layout::ReadBpb(sector);
  const unsigned per_cluster = b.sectors_per_cluster;
  if (b.bytes_per_sector != kSectorSize || per_cluster == 0 ||
      (per_cluster & (per_cluster - 1)) != 0 || b.reserved_sectors < 1 || b.fat_count < 1 ||
      b.fat_count > 2 || !layout::IsMediaByte(b.media) || b.total() == 0 ||
      (disk_sectors != 0 && b.total() > disk_sectors) || b.sectors_per_track < 1 ||
      b.sectors_per_track > layout::kMaxSectorsPerTrack || b.heads < 1 ||
      b.heads > layout::kMaxHeads) {
    return false;
  }
  // FAT12 and FAT16 have a root directory and a FAT size in the shared block; FAT32 has neither
  // there, and its FAT size right after it.
  const bool fat16 = b.root_entries != 0 && b.sectors_per_fat != 0;
  const bool fat32 = b.root_entries == 0 && b.sectors_per_fat == 0 &&
                     Get32(sector, layout::kBpb32SectorsPerFat) != 0;
  const std::uint64_t per_cylinder = std::uint64_t{b.sectors_per_track} * b.heads;
  return (fat16 || fat32) && (b.total() + per_cylinder - 1) / per_cylinder <= layout::kMaxCylinders;
}

void HoldsRawSectors(std::span<const std::uint8_t> head, std::uint64_t bytes, bool at_least,
                     ImageProbe& result) {
  const std::string size = (at_least ? "more than " : "") + ByteCount(bytes);
  if (!at_least && IsDisketteSize(bytes)) {
    result.medium = ProbedMedium::Diskette;
  } else if (head.size() < kSectorSize) {
    result.reason = "too short to hold a boot sector (" + size + ")";
  } else if (LooksLikePartitionTable(head, at_least ? 0 : bytes / kSectorSize)) {
    result.medium = ProbedMedium::FixedDisk;
  } else if (LooksLikeDisketteBoot(head) ||
             LooksLikeSuperfloppy(head, at_least ? 0 : bytes / kSectorSize)) {
    result.medium = ProbedMedium::Diskette;
  } else {
    result.reason = "not a diskette size (" + size +
                    "), and neither a partition table nor a diskette boot sector";
  }
}

extern const ImageFormat kBlockDeviceFormat{.name = "block device",
                                            .word = "raw",
                                            .report_kind = "block-device",
                                            .probe = IsBlockDevice,
                                            .holds = HoldsWhole,
                                            .open = OpenWhole};
extern const ImageFormat kRawImageFormat{.name = "raw image",
                                         .word = "raw",
                                         .suffixes = kRawSuffixes,
                                         .min_bytes = 0,
                                         .probe = Always,
                                         .holds = HoldsWhole,
                                         .open = OpenWhole,
                                         .write = WriteRaw};

}  // namespace pc::host
