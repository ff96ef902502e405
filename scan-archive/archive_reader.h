// Archives of images (zip, 7z, tar, tar.gz, tar.xz) read member by member: libarchive parses
// them in a child confined to the decoder cell (platform/host/media/decoder_sandbox.h), since an
// archive comes from outside, and streams each member's bytes to this process over a pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scan {

// What scan-archive calls an archive of the file open on `fd`, by its content: "zip", "7z",
// "tar", "tar.gz", "tar.xz"; "" for anything else (a gzip file whose content is no tar is a
// gzip image, as before). Reads from the start of the file with pread; the offset is left as is.
std::string ArchiveWordOf(int fd);

// Whether `name` ends in a suffix of an archive of images: .zip, .7z, .tar, .tar.gz, .tgz,
// .tar.xz, .txz (in any case): what the walk of a folder picks up by name.
bool HasArchiveSuffix(std::string_view name);

// The default of the largest member taken out of an archive (--member-limit): a fixed disk of
// 4 GiB, past what most DOS-era disks hold.
inline constexpr std::uint64_t kDefaultMemberLimit = std::uint64_t{4} << 30;

// Why a member past `limit` bytes is not checked (--member-limit).
std::string OverMemberLimit(std::uint64_t limit);

// One thing the child reports, in the archive's order.
struct ArchiveEvent {
  enum class Kind : std::uint8_t {
    kMember,    // a member starts: name, size (when the archive records one), regular
    kData,      // some of its bytes: data
    kEnd,       // the member is whole
    kRefused,   // the member is not given (encrypted, over the limit, unreadable): reason
    kFinished,  // the archive's end, reached without damage
    kBroken,    // the archive cannot be read further: reason (libarchive's), or the child died
  };
  Kind kind = Kind::kBroken;
  std::string name;     // kMember: the member's name as the archive stores it
  std::string reason;   // kRefused, kBroken
  std::string data;     // kData
  bool regular = true;  // kMember: a file (not a folder, link or device)
  std::optional<std::uint64_t> size;
};

// The child reading one archive, and what it sends.
class ArchiveReader {
 public:
  // Starts the child over the file open on `fd` (kept open by the caller while this lives).
  // `member_limit`: the child stops sending a member past that many bytes, and refuses it.
  // `processor_seconds`: what the child may spend in all (a zip bomb ends there).
  ArchiveReader(int fd, std::uint64_t member_limit, unsigned processor_seconds);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // The next event, waiting for it at most until `deadline` (then kBroken, the child killed).
  ArchiveEvent Next(std::chrono::steady_clock::time_point deadline);

 private:
  void End();

  pid_t child_ = 0;
  int from_child_ = -1;
  std::string inbox_;
  bool ended_ = false;
  std::string start_failure_;
};

}  // namespace scan
