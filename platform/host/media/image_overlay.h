// Clean copies beside untouched originals: a drive whose writes are kept apart from its image,
// and the whole drive with them applied saved as a new raw, gzip or container file.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/devices/drive_slots.h"
#include "platform/host/files/output_file.h"
#include "platform/host/media/disk_image.h"
#include "platform/internal_only.h"

namespace pc::host {

// Serves `base` (which it never writes) with the sectors written since kept in memory. A write to
// a sector the base cannot find (a sector an archive recorded as missing) fails as it would on
// the diskette; any other write in range succeeds. The drive keeps its medium for the whole run
// (no media check): the copy is of that one diskette.
class OverlayDiskImage final : public DiskImage {
 public:
  explicit OverlayDiskImage(std::unique_ptr<DiskImage> base);

  const std::string& path() const override { return base_->path(); }
  MediaKind kind() const override { return base_->kind(); }
  const Geometry& geometry() const override { return base_->geometry(); }
  std::uint64_t sector_count() const override { return base_->sector_count(); }
  // The copy is of one diskette: no media check, but what was read is read again after a wait.
  void ForgetReads() override { base_->ForgetReads(); }
  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override;
  DiskStatus Write(std::uint64_t lba, std::uint32_t count,
                   std::span<const std::uint8_t> in) override;

  // True once any write has succeeded.
  bool written() const { return written_; }

 private:
  std::unique_ptr<DiskImage> base_;
  std::map<std::uint64_t, SectorBuffer> written_sectors_;
  bool written_ = false;
};

// Reads every sector of `image` for a copy, in order and a chunk at a time, and hands `save` each
// chunk with the sector it starts at. A sector that reads with an error is handed as it read (the
// data of a CRC error, zeros where there are none) and counted in `bad_sectors`. False as soon as
// `save` returns false. The copy's format is its writer's (image_format.h, WriterForName).
bool ReadWholeDrive(
    DiskImage& image, std::uint64_t& bad_sectors,
    const std::function<bool(std::uint64_t lba, std::span<const std::uint8_t>)>& save);

// What a saved copy holds.
struct SavedCopy {
  std::uint64_t bytes = 0;        // the file's size
  std::uint64_t bad_sectors = 0;  // sectors that read with an error, saved as they read
};

// Saves every sector of `image` to `path`, in the format its name asks for: into a temporary
// file in the same folder, flushed, then renamed over `path`, so that `path` is either what it
// was or the whole copy. A sector that reads with an error is saved as it read (the data of a CRC
// error, zeros where there are none). On failure returns null and `error` (kExitCopyFailed).
std::optional<SavedCopy> SaveCopy(DiskImage& image, const std::string& path, HostError& error);

// Checks the copies asked for before anything is opened (both arrays by drive slot, each path with
// the option that names it, "--fda" and "--fda-out"; empty paths where none is given): a copy
// must not be any image's file (by device and inode, or by resolved path while it does not
// exist), nor another copy's, nor anything but a regular file, and a container format only holds
// a diskette. A refusal is kExitBadUsage with the one line for stderr.
std::optional<HostError> CheckCopyTargets(const std::array<NamedFile, kDriveSlotCount>& images,
                                          const std::array<NamedFile, kDriveSlotCount>& copies);

}  // namespace pc::host
