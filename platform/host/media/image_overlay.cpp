// Clean copies beside untouched originals: the write overlay and the saving of a whole drive.
#include "platform/host/media/image_overlay.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/host/files/output_file.h"
#include "platform/host/media/host_file.h"
#include "platform/host/media/image_archive.h"

namespace pc::host {
namespace {

constexpr std::uint64_t kSector = kSectorSize;
// Sectors read and written at a time while saving.
constexpr std::uint32_t kSaveChunkSectors = 256;

// Reads `count` sectors at `lba` for saving; a sector that fails is read alone into zeros and
// counted, and is saved as it read.
void ReadForSaving(DiskImage& image, std::uint64_t lba, std::uint32_t count,
                   std::span<std::uint8_t> out, std::uint64_t& bad) {
  if (image.Read(lba, count, out) == DiskStatus::Success) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::span<std::uint8_t> one = out.subspan(i * kSector, kSector);
    std::fill(one.begin(), one.end(), 0);
    if (image.Read(lba + i, 1, one) != DiskStatus::Success) ++bad;
  }
}

// The file a name resolves to, links followed, also for a file not yet made.
std::string ResolvedPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : resolved.string();
}

}  // namespace

OverlayDiskImage::OverlayDiskImage(std::unique_ptr<DiskImage> base) : base_(std::move(base)) {}

DiskStatus OverlayDiskImage::Read(std::uint64_t lba, std::uint32_t count,
                                  std::span<std::uint8_t> out) {
  assert(out.size() >= std::uint64_t{count} * kSector);
  if (out.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
  auto first = written_sectors_.lower_bound(lba);
  bool touched = first != written_sectors_.end() && first->first - lba < count;
  if (!touched) return base_->Read(lba, count, out);
  if (lba > sector_count() || count > sector_count() - lba) return DiskStatus::SectorNotFound;
  // Sector by sector, stopping at the first failure as the base would.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::span<std::uint8_t> one = out.subspan(i * kSector, kSector);
    auto kept = written_sectors_.find(lba + i);
    if (kept != written_sectors_.end()) {
      std::copy(kept->second.begin(), kept->second.end(), one.begin());
      continue;
    }
    DiskStatus status = base_->Read(lba + i, 1, one);
    if (status != DiskStatus::Success) return status;
  }
  return DiskStatus::Success;
}

DiskStatus OverlayDiskImage::Write(std::uint64_t lba, std::uint32_t count,
                                   std::span<const std::uint8_t> in) {
  assert(in.size() >= std::uint64_t{count} * kSector);
  if (in.size() < std::uint64_t{count} * kSector) return DiskStatus::BadCommand;
  if (lba > sector_count() || count > sector_count() - lba) return DiskStatus::SectorNotFound;
  // A sector whose address mark is missing cannot be written either: the controller never finds
  // where to write it. Those are checked first, so that a failed write changes nothing.
  SectorBuffer probe{};
  for (std::uint32_t i = 0; i < count; ++i) {
    if (written_sectors_.count(lba + i) != 0) continue;
    if (base_->Read(lba + i, 1, probe) == DiskStatus::SectorNotFound) {
      return DiskStatus::SectorNotFound;
    }
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    SectorBuffer& sector = written_sectors_[lba + i];
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(i * kSector), kSector, sector.begin());
  }
  written_ = true;
  return DiskStatus::Success;
}

bool ReadWholeDrive(DiskImage& image, std::uint64_t& bad_sectors,
                    const std::function<bool(std::uint64_t, std::span<const std::uint8_t>)>& save) {
  const std::uint64_t total = image.sector_count();
  std::vector<std::uint8_t> chunk(std::size_t{kSaveChunkSectors} * kSector);
  for (std::uint64_t lba = 0; lba < total; lba += kSaveChunkSectors) {
    auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kSaveChunkSectors, total - lba));
    std::span<std::uint8_t> piece = std::span(chunk).first(count * kSector);
    ReadForSaving(image, lba, count, piece, bad_sectors);
    if (!save(lba, piece)) return false;
  }
  return true;
}

std::optional<SavedCopy> SaveCopy(DiskImage& image, const std::string& path, HostError& error) {
  OutputOptions options;
  options.exit_code = kExitCopyFailed;
  options.words[OutputStep::kTemporary] = "cannot make a temporary file in its folder";
  std::unique_ptr<OutputFile> temporary = OutputFile::Create(path, error, std::move(options));
  if (temporary == nullptr) return std::nullopt;
  auto failed = [&](const std::string& why) {
    error = {kExitCopyFailed, path + ": " + why};
    return std::nullopt;
  };

  SavedCopy saved;
  const ImageFormat& format = WriterForName(path);
  if (std::string why; !format.write(format, image, temporary->fd(), temporary->writing_name(),
                                     saved.bad_sectors, why)) {
    return failed(why);
  }
  struct stat st {};
  if (::fstat(temporary->fd(), &st) != 0) return failed(std::strerror(errno));
  saved.bytes = static_cast<std::uint64_t>(st.st_size);
  if (std::optional<HostError> not_saved = temporary->Commit()) {
    error = *not_saved;
    return std::nullopt;
  }
  return saved;
}

std::optional<HostError> CheckCopyTargets(const std::array<NamedFile, kDriveSlotCount>& images,
                                          const std::array<NamedFile, kDriveSlotCount>& copies) {
  auto refused = [](std::string why) { return HostError{kExitBadUsage, std::move(why)}; };
  for (std::size_t slot = 0; slot < copies.size(); ++slot) {
    const std::string& copy = copies[slot].path;
    if (copy.empty()) continue;
    const std::string& option = copies[slot].option;
    if (images[slot].path.empty()) {
      return refused(option + ": there is no " + images[slot].option);
    }
    if (const ArchiveFormat* container = WriterForName(copy).container;
        container != nullptr && kDriveSlots[slot].kind != MediaKind::Diskette) {
      return refused(option + ": " + copy + ": " + std::string(container->name) +
                     " files hold diskettes only; name a raw image or a .gz file");
    }
    struct stat copy_st {};
    bool exists = ::stat(copy.c_str(), &copy_st) == 0;
    if (NamesDescriptor(copy) || (exists && !S_ISREG(copy_st.st_mode))) {
      return refused(option + ": " + copy +
                     " is not a regular file; the copy goes to a new or regular file");
    }
    std::string resolved = ResolvedPath(copy);
    auto same_file = [&](const std::string& other) {
      struct stat other_st {};
      if (exists && ::stat(other.c_str(), &other_st) == 0) {
        return other_st.st_dev == copy_st.st_dev && other_st.st_ino == copy_st.st_ino;
      }
      return ResolvedPath(other) == resolved;
    };
    for (const NamedFile& image : images) {
      if (!image.path.empty() && same_file(image.path)) {
        return refused(option + ": " + copy + " is the same file as " + image.option + " " +
                       image.path + "; the copy never replaces an image");
      }
    }
    for (std::size_t other = 0; other < slot; ++other) {
      if (!copies[other].path.empty() && same_file(copies[other].path)) {
        return refused(option + ": " + copy + " is the same file as " + copies[other].option + " " +
                       copies[other].path);
      }
    }
  }
  return std::nullopt;
}

}  // namespace pc::host
