// Disk images on the host: the drive's geometry worked out over the sectors that an image back
// end serves (image_format.h).
#include "platform/host/disk_image.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <vector>

#include "platform/host/fatal_signals.h"
#include "platform/host/image_format.h"
#include "platform/layout/boot_sector.h"
#include "platform/layout/bpb.h"
#include "platform/layout/diskette_formats.h"
#include "platform/layout/partition_table.h"
#include "platform/machine_state.h"

namespace pc::host {
namespace {

constexpr std::uint64_t kSector = kSectorSize;

// Counts the times the program let the world move (a key wait, a pause): sectors read before the
// last of them are read again from the medium.
std::uint64_t read_stretch = 0;

// ---------------------------------------------------------------------------------------------
// Layouts read from the image.

// The BPB, the partition table and the diskette formats are the platform's (platform/layout/).
using layout::kMaxCylinders;
using layout::kMaxHeads;
using layout::kMaxSectorsPerTrack;

// QEMU drops a guess from the partition table that gives more cylinders than ATA addresses.
constexpr std::uint64_t kMaxGuessedCylinders = 16383;
// What QEMU and SeaBIOS assume for a fixed disk whose partition table tells nothing.
constexpr Geometry kDefaultFixedGeometry{0, 16, 63};

bool ValidChs(const Geometry& g) {
  return g.cylinders >= 1 && g.cylinders <= kMaxCylinders && g.heads >= 1 && g.heads <= kMaxHeads &&
         g.sectors >= 1 && g.sectors <= kMaxSectorsPerTrack;
}

// ---------------------------------------------------------------------------------------------
// Recognising the medium.

std::optional<Geometry> GeometryFromBpb(std::span<const std::uint8_t> boot) {
  const layout::Bpb bpb = layout::ReadBpb(boot);
  if (bpb.bytes_per_sector != kSectorSize) return std::nullopt;
  std::uint32_t spt = bpb.sectors_per_track;
  std::uint32_t heads = bpb.heads;
  std::uint64_t total = bpb.total();
  if (spt < 1 || spt > kMaxSectorsPerTrack || heads < 1 || heads > kMaxHeads || total == 0) {
    return std::nullopt;
  }
  std::uint64_t per_cylinder = std::uint64_t{spt} * heads;
  std::uint64_t cylinders = (total + per_cylinder - 1) / per_cylinder;
  if (cylinders < 1 || cylinders > kMaxCylinders) return std::nullopt;
  return Geometry{static_cast<std::uint32_t>(cylinders), heads, spt};
}

// Heads and sectors per track as the partition table's end addresses give them, the way QEMU
// and fdisk guess them (partitions end on a cylinder boundary); null when the table is missing,
// its entries disagree, or the cylinder count they imply is one QEMU would not believe either.
std::optional<Geometry> GeometryFromPartitions(std::span<const std::uint8_t> mbr,
                                               std::uint64_t disk_sectors) {
  if (!layout::HasBootSignature(mbr)) return std::nullopt;
  std::uint32_t max_end_head = 0;
  std::uint32_t sectors = 0;
  bool any = false;
  for (std::size_t i = 0; i < layout::kPartitionEntryCount; ++i) {
    const layout::PartitionEntry entry = layout::ReadPartitionEntry(mbr, i);
    if (entry.type == 0 || entry.sectors == 0) continue;
    std::uint32_t end_sector = entry.end.sector;
    if (end_sector == 0) return std::nullopt;
    if (sectors != 0 && end_sector != sectors) return std::nullopt;
    sectors = end_sector;
    max_end_head = std::max<std::uint32_t>(max_end_head, entry.end.head);
    any = true;
  }
  // A table whose partitions all end on head 0 says nothing about the heads; QEMU ignores it too.
  if (!any || max_end_head == 0 || max_end_head + 1 > kMaxHeads) return std::nullopt;
  std::uint64_t cylinders = disk_sectors / ((max_end_head + 1) * sectors);
  if (cylinders < 1 || cylinders > kMaxGuessedCylinders) return std::nullopt;
  return Geometry{0, max_end_head + 1, sectors};
}

std::string SizeText(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes";
}

// "C 1-1024, H 1-255, S 1-63".
std::string ChsLimitsText() {
  return "C 1-" + std::to_string(kMaxCylinders) + ", H 1-" + std::to_string(kMaxHeads) + ", S 1-" +
         std::to_string(kMaxSectorsPerTrack);
}

// "160K, 180K, ..." in the table's order.
std::string DisketteSizeNames() {
  std::string names;
  for (const layout::DisketteFormat& format : layout::kDisketteFormats) {
    if (!names.empty()) names += ", ";
    names += format.name;
  }
  return names;
}

// "160, 180, ..." in the table's order: the values of --fda-format.
std::string DisketteKilobytes() {
  std::string sizes;
  for (const layout::DisketteFormat& format : layout::kDisketteFormats) {
    if (!sizes.empty()) sizes += ", ";
    sizes += std::to_string(format.kilobytes);
  }
  return sizes;
}

// ---------------------------------------------------------------------------------------------

class ServedImage final : public DiskImage {
 public:
  ServedImage(std::string path, MediaKind kind, std::unique_ptr<ImageMedium> medium,
              Geometry geometry, std::uint64_t sectors, std::string_view report_kind,
              std::optional<SectorBuffer> first)
      : path_(std::move(path)),
        kind_(kind),
        medium_(std::move(medium)),
        geometry_(geometry),
        sector_count_(sectors),
        report_kind_(report_kind),
        // A container may serve a sector differently at each read (weak bits, a recorded error):
        // only plain sectors are kept.
        cache_reads_(!medium_->container_geometry()) {
    if (first) Cache(0, 1, *first);
  }

  const std::string& path() const override { return path_; }
  MediaKind kind() const override { return kind_; }
  const Geometry& geometry() const override { return geometry_; }
  std::uint64_t sector_count() const override { return sector_count_; }
  std::string_view report_kind() const override { return report_kind_; }

  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    assert(out.size() >= std::uint64_t{count} * kSector);
    if (out.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (!InRange(lba, count)) return DiskStatus::SectorNotFound;
    if (FromCache(lba, count, out)) {
      Served(lba, count, out);
      return DiskStatus::Success;
    }
    DiskStatus status = medium_->Read(lba, count, out);
    if (status == DiskStatus::Success) {
      Served(lba, count, out);
      Cache(lba, count, out);
    }
    return status;
  }

  DiskStatus ReadUnserved(std::uint64_t lba, std::uint32_t count,
                          std::span<std::uint8_t> out) override {
    if (out.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (!InRange(lba, count)) return DiskStatus::SectorNotFound;
    return medium_->Read(lba, count, out);
  }

  // A write goes only where the disk still holds what the program was last given of it (another
  // diskette copied over the image, a partition table changed while the program waited, would
  // get a block made for the old one); a failed write or flush is judged by what the sectors
  // hold afterwards. These reads are the host's own: no BIOS request, no trace line.
  DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                   std::span<const std::uint8_t> in) override {
    assert(in.size() >= std::uint64_t{count} * kSector);
    if (in.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (!InRange(lba, count)) return DiskStatus::SectorNotFound;
    const std::size_t bytes = std::size_t{count} * kSector;
    in = in.first(bytes);
    // Whatever the write's outcome, what the medium holds is read from it again.
    cache_.clear();
    std::vector<std::uint8_t> before(bytes);
    bool have_before = medium_->Read(lba, count, before) == DiskStatus::Success;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto it = served_.find(lba + i);
      if (it == served_.end()) continue;
      if (!have_before || !std::equal(it->second.begin(), it->second.end(),
                                      before.begin() + std::ptrdiff_t{i} * kSector)) {
        HostNotice(path_ + ": sector " + std::to_string(lba + i) +
                   " changed since the program read it (another disk, or another program "
                   "wrote it); nothing is written");
        return DiskStatus::WriteFault;
      }
    }
    NoteDiskWrite();
    DiskStatus status = medium_->Write(lba, count, in);
    std::string note = medium_->TakeWriteNote();
    if (status == DiskStatus::WriteProtected) ForgetDiskWrite();
    if (status == DiskStatus::WriteFault) {
      std::vector<std::uint8_t> after(bytes);
      bool read_back = medium_->ReadFromMedium(lba, count, after) == DiskStatus::Success;
      if (read_back && std::equal(after.begin(), after.end(), in.begin())) {
        note += "; the sectors read back as written, so the write stands";
        status = DiskStatus::Success;
      } else if (read_back && have_before && after == before) {
        note += "; the sectors read back as they were: nothing is written";
        ForgetDiskWrite();
      } else {
        note += "; what the sectors hold now is unknown";
        NoteUncertainDiskWrite();
      }
      if (read_back) Served(lba, count, after);
    }
    if (!note.empty()) HostNotice(note);
    if (status == DiskStatus::Success) Served(lba, count, in);
    return status;
  }

 private:
  bool InRange(std::uint64_t lba, std::uint32_t count) const {
    return lba <= sector_count_ && count <= sector_count_ - lba;
  }

  // What the program was last given of (or last wrote to) each of these sectors.
  void Served(std::uint64_t lba, std::uint32_t count, std::span<const std::uint8_t> data) {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::copy_n(data.begin() + std::ptrdiff_t{i} * kSector, kSector, served_[lba + i].begin());
    }
  }

  // Sectors read since the program last let the world move (ForgetDiskReads), for the reads a
  // run repeats (the boot sector, read by the DOS start and again by the program): a real DOS
  // keeps them in its buffers too, and every request still goes to the trace as it was asked.
  // True when all `count` sectors are kept, copied to `out`.
  bool FromCache(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) {
    if (!cache_reads_ || count > kCachedSectors) return false;
    if (cache_stretch_ != read_stretch) {
      cache_.clear();
      return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      auto it = cache_.find(lba + i);
      if (it == cache_.end()) return false;
      std::copy(it->second.begin(), it->second.end(), out.begin() + std::ptrdiff_t{i} * kSector);
    }
    return true;
  }

  // Keeps what the medium just gave; sectors already kept are brought up to date, new ones are
  // kept while there is room (the first few a run reads are the ones it reads again).
  void Cache(std::uint64_t lba, std::uint32_t count, std::span<const std::uint8_t> data) {
    if (!cache_reads_) return;
    if (cache_stretch_ != read_stretch) {
      cache_.clear();
      cache_stretch_ = read_stretch;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      auto it = cache_.find(lba + i);
      if (it == cache_.end()) {
        if (cache_.size() >= kCachedSectors) continue;
        it = cache_.emplace(lba + i, SectorBuffer{}).first;
      }
      std::copy_n(data.begin() + std::ptrdiff_t{i} * kSector, kSector, it->second.begin());
    }
  }

  static constexpr std::size_t kCachedSectors = 16;

  std::string path_;
  MediaKind kind_;
  std::unique_ptr<ImageMedium> medium_;
  Geometry geometry_;
  std::uint64_t sector_count_;
  std::map<std::uint64_t, SectorBuffer> served_;
  std::string_view report_kind_;  // a format's own word, which lives as long as the program
  bool cache_reads_;
  std::uint64_t cache_stretch_ = read_stretch;
  std::map<std::uint64_t, SectorBuffer> cache_;
};

}  // namespace

void ForgetDiskReads() {
  ++read_stretch;
}

std::unique_ptr<DiskImage> DiskImage::Open(const std::string& path, MediaKind kind,
                                           const std::optional<Geometry>& chs, HostError& error) {
  if (chs && !ValidChs(*chs)) {
    error = {kExitBadUsage, path + ": geometry " + std::to_string(chs->cylinders) + "," +
                                std::to_string(chs->heads) + "," + std::to_string(chs->sectors) +
                                " is out of range (" + ChsLimitsText() + ")"};
    return nullptr;
  }
  std::string_view report_kind;
  std::unique_ptr<ImageMedium> medium = OpenImageMedium(path, error, report_kind);
  if (medium == nullptr) return nullptr;
  std::uint64_t data_bytes = medium->data_bytes();
  std::uint64_t sectors = data_bytes / kSector;
  SectorBuffer first{};
  // A container's first sector may be recorded as damaged; its geometry does not need it.
  const bool have_first = medium->Read(0, 1, first) == DiskStatus::Success;
  if (!have_first && !medium->container_geometry()) {
    error = CannotOpen(path + ": cannot read the disk's first sector");
    return nullptr;
  }

  Geometry geometry;
  if (std::optional<Geometry> recorded = medium->container_geometry()) {
    // A container records its own tracks: that is the drive's geometry.
    if (kind != MediaKind::Diskette) {
      error = CannotOpen(path + ": " + medium->container_name() +
                         " holds a diskette; give it as --fda or --fdb");
      return nullptr;
    }
    geometry = *recorded;
  } else if (kind == MediaKind::Diskette) {
    std::optional<Geometry> found = chs;
    if (found) {
      // Given by hand: sectors past the end of a short dump answer "sector not found".
    } else if (const layout::DisketteFormat* format = layout::DisketteFormatOfSize(data_bytes)) {
      found = Geometry{format->cylinders, format->heads, format->sectors_per_track};
    }
    if (!found) found = GeometryFromBpb(first);
    if (!found) {
      error = CannotOpen(path + ": " + SizeText(data_bytes) + " is no diskette size (" +
                         DisketteSizeNames() +
                         ") and its boot sector has no usable BPB; give its format with "
                         "--fda-format or --fdb-format SIZE (" +
                         DisketteKilobytes() + ")");
      return nullptr;
    }
    geometry = *found;
  } else {
    if (chs) {
      geometry = *chs;
    } else {
      geometry = GeometryFromPartitions(first, sectors).value_or(kDefaultFixedGeometry);
      std::uint64_t cylinders = sectors / (std::uint64_t{geometry.heads} * geometry.sectors);
      // Larger disks stay whole for reads by sector number; CHS reaches the first 1024
      // cylinders. A disk smaller than a cylinder still has its sectors at cylinder 0.
      geometry.cylinders =
          static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cylinders, 1, kMaxCylinders));
    }
  }
  return std::make_unique<ServedImage>(
      path, kind, std::move(medium), geometry, sectors, report_kind,
      have_first ? std::optional<SectorBuffer>(first) : std::nullopt);
}

}  // namespace pc::host
