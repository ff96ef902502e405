// Disk images on the host: the drive's geometry worked out over the sectors that an image back
// end serves (image_format.h).
#include "platform/host/media/disk_image.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "platform/host/files/fatal_signals.h"
#include "platform/host/files/notice.h"
#include "platform/host/media/image_medium.h"
#include "platform/layout/boot_sector.h"
#include "platform/layout/bpb.h"
#include "platform/layout/diskette_formats.h"
#include "platform/layout/partition_table.h"

namespace pc::host {
namespace {

constexpr std::uint64_t kSector = kSectorSize;

// What a later write compares with what the disk then holds, in place of the sector itself: a
// scan that reads a whole FAT kept a copy of every sector of it. Two 64-bit lanes mixed from the
// sector's words; no cryptographic digest, as the check is against a disk changed behind the
// program's back (whoever could forge a sector could as well write the disk).
struct SectorPrint {
  std::uint64_t a = 0, b = 0;
  bool operator==(const SectorPrint&) const = default;
};

SectorPrint PrintOf(std::span<const std::uint8_t> sector) {
  std::uint64_t a = 0xCBF29CE484222325u, b = 0x9E3779B97F4A7C15u;
  for (std::size_t i = 0; i + 8 <= sector.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, sector.data() + i, sizeof word);
    a = (a ^ word) * 0x100000001B3u;
    b = std::rotl(b ^ (word * 0xC2B2AE3D27D4EB4Fu), 31) * 0x9E3779B97F4A7C15u;
  }
  return {a, b};
}

// ---------------------------------------------------------------------------------------------
// Layouts read from the image.

// The BPB, the partition table and the diskette formats are the platform's (platform/layout/).
using layout::kMaxCylinders;
using layout::kMaxHeads;
using layout::kMaxSectorsPerTrack;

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

// Heads and sectors per track as the partition table's end addresses give them (layout's guess,
// the way QEMU and fdisk make it); null when the table tells nothing believable.
std::optional<Geometry> GeometryFromPartitions(std::span<const std::uint8_t> mbr,
                                               std::uint64_t disk_sectors) {
  const std::optional<layout::ChsShape> shape = layout::ShapeOfPartitionTable(mbr, disk_sectors);
  if (!shape) return std::nullopt;
  return Geometry{0, shape->heads, shape->sectors};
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
// Opening a medium: the back end that serves the file, and the drive's geometry over it.

struct OpenedMedium {
  std::unique_ptr<ImageMedium> medium;
  Geometry geometry;
  std::uint64_t sectors = 0;
  std::string_view report_kind;
  OpenedFile file;
  std::optional<SectorBuffer> first;  // sector 0 as it was opened, when it could be read
};

std::optional<OpenedMedium> OpenMedium(const std::string& path, MediaKind kind,
                                       const std::optional<Geometry>& chs, HostError& error) {
  OpenedMedium m;
  m.medium = OpenImageMedium(path, error, m.report_kind, &m.file);
  if (m.medium == nullptr) return std::nullopt;
  std::uint64_t data_bytes = m.medium->data_bytes();
  m.sectors = data_bytes / kSector;
  SectorBuffer first{};
  // A container's first sector may be recorded as damaged; its geometry does not need it.
  const bool have_first = m.medium->Read(0, 1, first) == DiskStatus::Success;
  if (!have_first && !m.medium->container_geometry()) {
    error = CannotOpen(path + ": cannot read the disk's first sector");
    return std::nullopt;
  }
  if (have_first) m.first = first;

  Geometry& geometry = m.geometry;
  // A container keeps its own account of the diskette (its tracks, its media size): a format by
  // hand, made for a dump of raw sectors cut short or padded, has nothing to mend there.
  if (kind == MediaKind::Diskette && chs && !m.medium->container_name().empty()) {
    error = {kExitBadUsage, path + ": " + m.medium->container_name() +
                                " is no dump of raw sectors; a diskette format by hand "
                                "(--fda-format, --fdb-format) is only for those"};
    return std::nullopt;
  }
  if (std::optional<Geometry> recorded = m.medium->container_geometry()) {
    // A container records its own tracks: that is the drive's geometry.
    if (kind != MediaKind::Diskette) {
      error = CannotOpen(path + ": " + m.medium->container_name() +
                         " holds a diskette; give it as --fda or --fdb");
      return std::nullopt;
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
      error = CannotOpen(path + ": " + ByteCount(data_bytes) + " is no diskette size (" +
                         DisketteSizeNames() +
                         ") and its boot sector has no usable BPB; give its format with "
                         "--fda-format or --fdb-format SIZE (" +
                         DisketteKilobytes() + ")");
      return std::nullopt;
    }
    geometry = *found;
  } else {
    if (chs) {
      geometry = *chs;
    } else {
      geometry = GeometryFromPartitions(first, m.sectors).value_or(kDefaultFixedGeometry);
      std::uint64_t cylinders = m.sectors / (std::uint64_t{geometry.heads} * geometry.sectors);
      // Larger disks stay whole for reads by sector number; CHS reaches the first 1024
      // cylinders. A disk smaller than a cylinder still has its sectors at cylinder 0.
      geometry.cylinders =
          static_cast<std::uint32_t>(std::clamp<std::uint64_t>(cylinders, 1, kMaxCylinders));
    }
  }
  return m;
}

// Sector 0 of the device at `path` as its medium holds it, past what the kernel cached of an
// earlier one where the device allows (O_DIRECT): how one diskette is told from another of the
// same size without reading it all.
bool ReadFirstSectorOfDevice(const std::string& path, SectorBuffer& out) {
  constexpr std::size_t kDirectBlock = 4096;  // every diskette size is a multiple of it
  HostError ignored;
  Fd direct = OpenPath(path, O_RDONLY | O_NONBLOCK | O_DIRECT, ignored);
  if (direct.valid()) {
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, kDirectBlock, kDirectBlock) == 0) {
      std::unique_ptr<void, decltype(&std::free)> owned(buffer, &std::free);
      ssize_t n = RetryOnEintr([&] { return ::pread(direct.get(), buffer, kDirectBlock, 0); });
      if (n >= static_cast<ssize_t>(kSector)) {
        std::copy_n(static_cast<const std::uint8_t*>(buffer), kSector, out.begin());
        return true;
      }
    }
  }
  Fd fd = OpenPath(path, O_RDONLY | O_NONBLOCK, ignored);
  return fd.valid() && ReadFully(fd.get(), 0, out);
}

// ---------------------------------------------------------------------------------------------

class ServedImage final : public DiskImage {
 public:
  ServedImage(std::string path, MediaKind kind, std::optional<Geometry> chs, OpenedMedium opened,
              RunEvents* events)
      : path_(std::move(path)), kind_(kind), chs_(chs), events_(events) {
    Serve(std::move(opened));
  }

  const std::string& path() const override { return path_; }
  MediaKind kind() const override { return kind_; }
  const Geometry& geometry() const override { return geometry_; }
  std::uint64_t sector_count() const override { return sector_count_; }
  std::string_view report_kind() const override { return report_kind_; }
  std::uint32_t medium_number() const override { return medium_number_; }
  std::string stored_md5() const override {
    return medium_ != nullptr ? medium_->stored_md5() : std::string();
  }
  // Counts the times the program let the world move (a key wait, a pause): sectors read before
  // the last of them are read again from the medium.
  void ForgetReads() override { ++read_stretch_; }

  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    assert(out.size() >= std::uint64_t{count} * kSector);
    if (out.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (medium_ == nullptr) return DiskStatus::Timeout;
    if (!InRange(lba, count)) return DiskStatus::SectorNotFound;
    if (FromCache(lba, count, out)) {
      Served(lba, count, out);
      return DiskStatus::Success;
    }
    DiskStatus status = medium_->Read(lba, count, out);
    if (status == DiskStatus::Success) {
      Served(lba, count, out);
      Cache(lba, count, out);
    } else {
      TellNote();
    }
    return status;
  }

  DiskStatus ReadUnserved(std::uint64_t lba, std::uint32_t count,
                          std::span<std::uint8_t> out) override {
    if (out.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (medium_ == nullptr) return DiskStatus::Timeout;
    if (!InRange(lba, count)) return DiskStatus::SectorNotFound;
    DiskStatus status = medium_->Read(lba, count, out);
    if (status != DiskStatus::Success) TellNote();
    return status;
  }

  // A write goes only where the disk still holds what the program was last given of it (another
  // diskette copied over the image, a partition table changed while the program waited, would
  // get a block made for the old one); a failed write or flush is judged by what the sectors
  // hold afterwards. These reads are the host's own: no BIOS request, no trace line.
  DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                   std::span<const std::uint8_t> in) override {
    assert(in.size() >= std::uint64_t{count} * kSector);
    if (in.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
    if (medium_ == nullptr) return DiskStatus::Timeout;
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
      if (!have_before ||
          it->second != PrintOf(std::span(before).subspan(std::size_t{i} * kSector, kSector))) {
        Tell(events_, path_ + ": sector " + std::to_string(lba + i) +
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
        if (events_ != nullptr) events_->UncertainDiskWrite();
      }
      if (read_back) Served(lba, count, after);
    }
    if (!note.empty()) Tell(events_, note);
    if (status == DiskStatus::Success) Served(lba, count, in);
    return status;
  }

  // A fixed disk stays in its drive: DOS's media check of one always says "not changed". A
  // diskette drive looks only after the program let the world move (a key wait, a pause), the
  // moments in which a user swaps diskettes.
  void MediaCheck() override {
    if (kind_ != MediaKind::Diskette || media_stretch_ == read_stretch_) return;
    media_stretch_ = read_stretch_;
    if (medium_ != nullptr && !Changed()) return;
    ++medium_number_;
    DropDeviceCache();
    HostError error;
    std::optional<OpenedMedium> next = OpenMedium(path_, kind_, chs_, error);
    if (!next) {
      // The drive answers as one without a diskette until one that can be served goes in.
      medium_.reset();
      file_ = {};
      cache_.clear();
      Tell(events_,
           error.text +
               ": the medium put in was not served, and the drive answered as an empty one "
               "(status 80h) until another was put in");
      return;
    }
    Serve(std::move(*next));
  }

 private:
  bool InRange(std::uint64_t lba, std::uint32_t count) const {
    return lba <= sector_count_ && count <= sector_count_ - lba;
  }

  // From now on the drive holds `opened`. What the program was given of the diskette before
  // stays known: a write of a sector it read there, before it read that sector of the new one,
  // is refused like any write over a sector that changed under it.
  void Serve(OpenedMedium opened) {
    medium_ = std::move(opened.medium);
    geometry_ = opened.geometry;
    sector_count_ = opened.sectors;
    report_kind_ = opened.report_kind;
    file_ = opened.file;
    first_ = opened.first.value_or(SectorBuffer{});
    // A container may serve a sector differently at each read (weak bits, a recorded error):
    // only plain sectors are kept.
    cache_reads_ = !medium_->container_geometry();
    cache_.clear();
    if (opened.first) Cache(0, 1, *opened.first);
    TellNote();
  }

  void TellNote() {
    if (std::string note = medium_->TakeNote(); !note.empty()) Tell(events_, std::move(note));
  }

  // Whether the path holds another medium than the one served: another file there (a new inode,
  // as `mv` or a re-pointed link leave it) or the file's new size; for a device, another device
  // there, another size, or another first sector (which holds the volume's serial number and
  // label, as DOS tells diskettes apart). An image file rewritten in place at its size is read
  // as it is now anyway.
  bool Changed() const {
    struct stat now {};
    if (::stat(path_.c_str(), &now) != 0) return true;
    const struct stat& was = file_.st;
    if ((now.st_mode & S_IFMT) != (was.st_mode & S_IFMT)) return true;
    if (S_ISREG(now.st_mode)) {
      return now.st_dev != was.st_dev || now.st_ino != was.st_ino ||
             static_cast<std::uint64_t>(now.st_size) != file_.bytes;
    }
    if (!S_ISBLK(now.st_mode) || now.st_rdev != was.st_rdev) return true;
    // A new open is when the kernel looks again at a removable drive's medium.
    HostError ignored;
    Fd fd = OpenPath(path_, O_RDONLY | O_NONBLOCK, ignored);
    std::uint64_t bytes = 0;
    if (!fd.valid() || ::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0 || bytes != file_.bytes) {
      return true;
    }
    SectorBuffer first{};
    return !ReadFirstSectorOfDevice(path_, first) || first != first_;
  }

  // What the kernel cached of the old diskette is not the new one's (a drive that reports no
  // media change leaves it there).
  void DropDeviceCache() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return;
    HostError ignored;
    Fd fd = OpenPath(path_, O_RDONLY | O_NONBLOCK, ignored);
    if (fd.valid()) ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  }

  // What the program was last given of (or last wrote to) each of these sectors.
  void Served(std::uint64_t lba, std::uint32_t count, std::span<const std::uint8_t> data) {
    for (std::uint32_t i = 0; i < count; ++i) {
      served_[lba + i] = PrintOf(data.subspan(std::size_t{i} * kSector, kSector));
    }
    if (lba == 0 && count > 0) std::copy_n(data.begin(), kSector, first_.begin());
  }

  // Sectors read since the program last let the world move (ForgetDiskReads), for the reads a
  // run repeats (the boot sector, read by the DOS start and again by the program): a real DOS
  // keeps them in its buffers too, and every request still goes to the trace as it was asked.
  // True when all `count` sectors are kept, copied to `out`.
  bool FromCache(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) {
    if (!cache_reads_ || count > kCachedSectors) return false;
    if (cache_stretch_ != read_stretch_) {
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
    if (cache_stretch_ != read_stretch_) {
      cache_.clear();
      cache_stretch_ = read_stretch_;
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
  std::optional<Geometry> chs_;          // the format given by hand, for every diskette put in
  std::unique_ptr<ImageMedium> medium_;  // null while the drive holds nothing it can serve
  Geometry geometry_;
  std::uint64_t sector_count_ = 0;
  std::unordered_map<std::uint64_t, SectorPrint> served_;
  std::string_view report_kind_;  // a format's own word, which lives as long as the program
  OpenedFile file_;               // what the medium was opened from
  SectorBuffer first_{};          // its sector 0 as last read or written
  RunEvents* events_;             // where a changed disk or a failed flush is told; may be null
  std::uint64_t read_stretch_ = 0;
  std::uint64_t media_stretch_ = 0;  // when the medium was last looked at
  std::uint32_t medium_number_ = 0;
  bool cache_reads_ = false;
  std::uint64_t cache_stretch_ = 0;
  std::map<std::uint64_t, SectorBuffer> cache_;
};

}  // namespace

std::unique_ptr<DiskImage> DiskImage::Open(const std::string& path, MediaKind kind,
                                           const std::optional<Geometry>& chs, HostError& error,
                                           RunEvents* events) {
  if (chs && !ValidChs(*chs)) {
    error = {kExitBadUsage, path + ": geometry " + std::to_string(chs->cylinders) + "," +
                                std::to_string(chs->heads) + "," + std::to_string(chs->sectors) +
                                " is out of range (" + ChsLimitsText() + ")"};
    return nullptr;
  }
  std::optional<OpenedMedium> opened = OpenMedium(path, kind, chs, error);
  if (!opened) return nullptr;
  return std::make_unique<ServedImage>(path, kind, chs, std::move(*opened), events);
}

}  // namespace pc::host
