// The table of image formats: one row per format, each recognising its files by content, serving
// them to a drive, writing copies in it (or not), and naming the words it is known by. The
// programs' drives open files through it (image_medium.h), and scan-archive, which opens no drive,
// asks it what a file holds (ProbeImage); this header is the table alone, with nothing of the
// platform's insides, so that scan-archive may include it.
//
// To add a format: write image_NAME.cpp defining `extern const ImageFormat kNameFormat{.name =
// ..., .word = ..., .probe = ..., .holds = ..., .open = ...};` (extern, as a const is otherwise
// private to its file; the other fields have defaults), declare it beside the others in
// image_probe.cpp and put it in kImageFormats where it belongs (the first row whose probe says yes
// serves the file: containers with a signature of their own come before the raw fallbacks).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/api/bios.h"
#include "platform/api/exit_codes.h"

namespace pc::host {

class DiskImage;
class HostFile;
class ImageMedium;
struct ArchiveFormat;
struct ImageFormat;
struct ImageProbe;

// What a probe sees of a file: its size, its first bytes, its last sector, and more on request.
struct ProbeInput {
  std::uint64_t size = 0;
  // The file's first bytes: min(size, 512) of them, or more (fewer only when no more could be
  // read, and then the formats that need a whole first sector pass the file by).
  std::span<const std::uint8_t> head = {};
  // Its last 512 bytes when they are at hand without `read`; may be empty.
  std::span<const std::uint8_t> tail = {};
  bool block_device = false;
  // The file's status, when the bytes are an open file's: what is decoded of it may then be kept
  // for the opens that follow (decoded_media.h). Null otherwise.
  const struct stat* file = nullptr;
  // Reads up to out.size() bytes at `offset` and returns how many it read: 0 past the end or on a
  // read error (errno then says which; 0 at the end). Null when head and tail are all there is.
  std::function<std::size_t(std::uint64_t offset, std::span<std::uint8_t> out)> read = nullptr;

  // As `read`, or from head and tail when it is null.
  std::size_t ReadUpTo(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Exactly out.size() bytes at `offset`; false when they are not all there.
  bool ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) const {
    return ReadUpTo(offset, out) == out.size();
  }
};

// What a file holds, for a drive to be given it as.
enum class ProbedMedium : std::uint8_t { None, Diskette, FixedDisk };

// What the table tells of a file without opening a drive.
struct ImageProbe {
  const ImageFormat* format = nullptr;  // the row that claims the file; null when none does
  ProbedMedium medium = ProbedMedium::None;
  // The programs recognise the format but refuse to serve this file (a qcow2 image, a dynamic
  // VHD, a VHD whose footer is damaged): it goes to them as a fixed disk, and they say why.
  bool refused = false;
  std::string reason;  // why the file is no image (medium None)

  // scan-archive's word for the format ("raw", "fixed-vhd", "imd", ...); empty for none.
  std::string_view word() const;
};

struct ImageFormat {
  // What the format is called: "a " + name reads as a phrase in messages ("a qcow2 image").
  std::string_view name;
  // scan-archive's word for a file of the format (its report's "format").
  std::string_view word;
  // The word for such a medium in a run's report ("kind"): "file" unless the format has its own.
  std::string_view report_kind = "file";
  // The ends of the names that files of the format carry (lower case): what scan-archive picks
  // up in a folder by name, and, for a format with a writer, the names of the copies it writes.
  std::span<const std::string_view> suffixes = {};
  // The fewest bytes a file of the format has; the probe then sees at least that much of its
  // head (up to a sector).
  std::uint64_t min_bytes = kSectorSize;
  // True when the file holds this format, judged from its content and size.
  bool (*probe)(const ProbeInput& input);
  // What a file it claimed holds, from its bytes alone: fills in medium, refused and reason.
  void (*holds)(const ProbeInput& input, ImageProbe& result);
  // Serves the file, or returns null and, in `error`, one line starting with the path (a container
  // that is recognised but not served says how to convert it). `first` is the probe's head.
  std::unique_ptr<ImageMedium> (*open)(const ImageFormat& format, std::unique_ptr<HostFile> file,
                                       std::span<const std::uint8_t> first, HostError& error);
  // Writes every sector of `image` as a copy of this format into the new file open on `fd` and
  // named `name` (libdsk writes by name), counting in `bad_sectors` those that read with an error
  // (saved as they read); false with one line in `error`. Null for a format no copy is made in.
  bool (*write)(const ImageFormat& format, DiskImage& image, int fd, const std::string& name,
                std::uint64_t& bad_sectors, std::string& error) = nullptr;
  // The libdsk diskette container that the format is (image_archive.h), or null.
  const ArchiveFormat* container = nullptr;
};

// The rows, in the order they are tried.
std::span<const ImageFormat* const> ImageFormats();

// What the file of `input` holds: the first row that claims it, as the programs' drives take it,
// and what that row tells from the bytes. `input.head` is cut to `input.size`.
ImageProbe ProbeImage(ProbeInput input);
// Opens and reads `path` (read-only; never written) and probes it; a file that cannot be read,
// a folder, or what is neither a regular file nor a block device gives None with the reason.
ImageProbe ProbeImageFile(const std::string& path);

// The row whose writer makes a copy named `path` (by the end of its file name, in any case):
// raw sectors for a name that no other writer's suffix ends.
const ImageFormat& WriterForName(std::string_view path);
// Whether `name` ends in a suffix of a row (in any case).
bool HasImageSuffix(std::string_view name);

}  // namespace pc::host
