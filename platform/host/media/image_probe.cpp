// The probe table of image formats: the first row whose probe claims a file serves it.
#include <algorithm>
#include <cstring>

#include "platform/host/media/image_format.h"

namespace pc::host {

// Containers that hold a disk in other than raw sectors, refused with the hint to convert them
// (image_refused.cpp).
extern const ImageFormat kQcow2Format, kQedFormat, kVmdkFormat, kVmdkDescriptorFormat, kVhdxFormat,
    kVdiFormat;
// image_vhd.cpp
extern const ImageFormat kVhdFooterAtStartFormat, kFixedVhdFormat;
// image_raw.cpp
extern const ImageFormat kBlockDeviceFormat, kRawImageFormat;
// image_libdsk.cpp, image_gzip.cpp
extern const ImageFormat kImageDiskFormat, kTeleDiskFormat, kCopyQmFormat, kCfiFormat, kGzipFormat;

namespace {

// In the order they are tried. A dynamic or differencing VHD starts with a copy of its footer,
// so it is known before a fixed VHD, whose footer ends the file; raw sectors take whatever is
// left.
constexpr const ImageFormat* kImageFormats[] = {
    &kGzipFormat,
    &kImageDiskFormat,
    &kTeleDiskFormat,
    &kCopyQmFormat,
    &kQcow2Format,
    &kQedFormat,
    &kVmdkFormat,
    &kVmdkDescriptorFormat,
    &kVhdxFormat,
    &kVdiFormat,
    &kVhdFooterAtStartFormat,
    &kFixedVhdFormat,
    &kBlockDeviceFormat,
    // CFI has no header; it is known by walking its tracks, after every format that has one.
    &kCfiFormat,
    &kRawImageFormat,
};

}  // namespace

std::unique_ptr<ImageMedium> OpenImageMedium(const std::string& path, HostError& error,
                                             std::string_view& report_kind, OpenedFile* opened) {
  report_kind = kRawImageFormat.report_kind;
  std::unique_ptr<HostFile> file = HostFile::Open(path, error);
  if (file == nullptr) return nullptr;
  if (opened != nullptr) *opened = {file->opened_stat(), file->size()};
  // A compressed container may be smaller than a sector: the probes see it padded with zeros.
  SectorBuffer first{};
  std::span<std::uint8_t> start =
      std::span(first).first(std::min<std::uint64_t>(file->size(), kSectorSize));
  if (file->size() < kSectorSize) {
    if (file->ReadAt(0, start)) {
      for (const ImageFormat* small :
           {&kGzipFormat, &kImageDiskFormat, &kTeleDiskFormat, &kCopyQmFormat, &kCfiFormat}) {
        if (!small->probe(*file, first)) continue;
        report_kind = small->report_kind;
        return small->open(*small, std::move(file), first, error);
      }
    }
    error = CannotOpen(path + ": " + std::to_string(file->size()) +
                       " bytes is too small for a disk image");
    return nullptr;
  }
  if (!file->ReadAt(0, first)) {
    error = CannotOpen(path + ": cannot read the first sector: " +
                       (errno == 0 ? "unexpected end of file" : std::strerror(errno)));
    return nullptr;
  }
  for (const ImageFormat* format : kImageFormats) {
    if (!format->probe(*file, first)) continue;
    report_kind = file->block_device() ? kBlockDeviceFormat.report_kind : format->report_kind;
    return format->open(*format, std::move(file), first, error);
  }
  // The raw image's probe claims every file.
  error = CannotOpen(path + ": no image format claims the file");
  return nullptr;
}

std::string ConvertHint(const std::string& path, std::string_view what) {
  return path + ": " + std::string(what) + ", not raw sectors; convert it first with " +
         "`qemu-img convert -O raw " + path + " OUT.img`";
}

}  // namespace pc::host
