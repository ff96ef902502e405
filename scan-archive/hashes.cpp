// The hashes of a report line (hashes.h).
#include "scan-archive/hashes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "platform/api/bios.h"
#include "platform/host/files/sha256.h"
#include "platform/host/media/disk_image.h"

namespace scan {
namespace {

using pc::host::DigestTexts;
using pc::host::StreamDigests;

// What one read() or one request of the medium takes: large enough that a call's cost is
// nothing beside the hashing of its bytes, small enough to sit in the caches while all three
// hash it.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
constexpr std::uint32_t kPieceSectors = kPieceBytes / pc::kSectorSize;

struct Word {
  const char* text;
  unsigned kind;
};
constexpr Word kWords[] = {{"md5", pc::host::kMd5Digest},
                           {"sha1", pc::host::kSha1Digest},
                           {"sha256", pc::host::kSha256Digest}};

// The buffer the pieces are read into, one for the worker (one thread): not made again for each
// of 100,000 diskettes.
std::span<std::uint8_t> Piece() {
  static const std::unique_ptr<std::uint8_t[]> piece(new std::uint8_t[kPieceBytes]);
  return {piece.get(), kPieceBytes};
}

std::string NotHashedNote(const std::string& what, const std::string& why) {
  return what + " not hashed: " + why;
}

std::string LargerThanLimit(std::uint64_t limit) {
  return "larger than --hash-limit " + SizeText(limit);
}

bool PastDeadline(const HashOptions& options) {
  return std::chrono::steady_clock::now() >= options.deadline;
}

std::string OutOfTime(std::uint64_t done, std::uint64_t bytes) {
  return "the check's time limit (--timeout) ran out after " + std::to_string(done) + " of " +
         std::to_string(bytes) + " bytes";
}

void PutDigests(const DigestTexts& texts, const std::string& prefix, Json& members) {
  for (const auto& [key, value] : {std::pair{"md5", &texts.md5}, std::pair{"sha1", &texts.sha1},
                                   std::pair{"sha256", &texts.sha256}}) {
    if (!value->empty()) members[prefix + key] = *value;
  }
}

}  // namespace

std::optional<std::string> ParseHashKinds(const std::string& list, unsigned& kinds) {
  const std::string mistake =
      "--hash: md5, sha1 and sha256 separated by commas, or none, are needed, got '" + list + "'";
  if (list == "none") {
    kinds = 0;
    return std::nullopt;
  }
  unsigned asked = 0;
  for (std::size_t at = 0; at <= list.size();) {
    std::size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string word = list.substr(at, comma - at);
    unsigned kind = 0;
    for (const Word& w : kWords) {
      if (word == w.text) kind = w.kind;
    }
    if (kind == 0) return mistake;
    asked |= kind;
    at = comma + 1;
  }
  kinds = asked;
  return std::nullopt;
}

std::optional<std::string> ParseHashLimit(const std::string& text, std::uint64_t& bytes) {
  const std::string mistake =
      "--hash-limit: a size in bytes, or with K, M, G or T after it, is needed, got '" + text + "'";
  const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
  // 19 digits: less than 2^64 whatever they are.
  if (digits == 0 || digits > 19) return mistake;
  const std::string unit = text.substr(digits);
  int shift = 0;
  if (!unit.empty()) {
    static constexpr std::string_view kUnits = "KMGT";
    const std::size_t which = kUnits.find(static_cast<char>(unit[0] & ~0x20));
    const std::string rest = unit.substr(1);
    if (which == std::string_view::npos || !(rest.empty() || rest == "iB" || rest == "B")) {
      return mistake;
    }
    shift = 10 * static_cast<int>(which + 1);
  }
  const std::uint64_t number = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
  if (shift > 0 && number > (UINT64_MAX >> shift)) return mistake;
  bytes = number << shift;
  return std::nullopt;
}

std::string SizeText(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"TiB", "GiB", "MiB", "KiB"};
  for (int i = 0; i < 4; ++i) {
    const int shift = 10 * (4 - i);
    const std::uint64_t unit = std::uint64_t{1} << shift;
    if (bytes != 0 && bytes % unit == 0) return std::to_string(bytes >> shift) + " " + kUnits[i];
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string HashKindsText(unsigned kinds) {
  std::string text;
  for (const Word& w : kWords) {
    if ((kinds & w.kind) != 0) text += (text.empty() ? "" : ",") + std::string(w.text);
  }
  return text.empty() ? "none" : text;
}

void HashOpenFile(int fd, std::uint64_t size, const HashOptions& options, LineHashes& hashes) {
  if (options.kinds == 0) return;
  if (size > options.limit) {
    hashes.notes.push_back(NotHashedNote("the file", LargerThanLimit(options.limit)));
    return;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  StreamDigests digests(options.kinds);
  const std::span<std::uint8_t> piece = Piece();
  for (std::uint64_t done = 0;;) {
    if (PastDeadline(options)) {
      hashes.notes.push_back(NotHashedNote("the file", OutOfTime(done, size)));
      return;
    }
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      hashes.notes.push_back(
          NotHashedNote("the file", std::string("cannot read: ") + std::strerror(errno)));
      return;
    }
    if (n == 0) break;
    digests.Update(piece.first(static_cast<std::size_t>(n)));
    done += static_cast<std::uint64_t>(n);
  }
  PutDigests(digests.Finish(), "", hashes.members);
}

void HashFile(const std::string& path, const HashOptions& options, LineHashes& hashes) {
  if (options.kinds == 0) return;
  const auto cannot = [&](const char* what) {
    hashes.notes.push_back(NotHashedNote("the file", std::string(what) + std::strerror(errno)));
  };
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                             &std::free);
  if (resolved == nullptr) return cannot("cannot open: ");
  // Never through a link planted after the target was resolved; never waiting on a FIFO put in
  // its place.
  const int fd = ::open(resolved.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return cannot("cannot open: ");
  struct stat st {};
  std::uint64_t size = 0;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
  } else if (S_ISBLK(st.st_mode)) {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
    ::lseek(fd, 0, SEEK_SET);
  } else {
    ::close(fd);
    return;
  }
  HashOpenFile(fd, size, options, hashes);
  ::close(fd);
}

void HashMedium(const std::string& path, bool fixed_disk, const HashOptions& options,
                LineHashes& hashes) {
  // Only MD5 and SHA-256 of the media: what EWF stores, and what a manifest of raw images keys.
  const unsigned kinds = options.kinds & (pc::host::kMd5Digest | pc::host::kSha256Digest);
  if (kinds == 0) return;
  pc::HostError error;
  const std::unique_ptr<pc::host::DiskImage> image = pc::host::DiskImage::Open(
      path, fixed_disk ? pc::MediaKind::FixedDisk : pc::MediaKind::Diskette, std::nullopt, error);
  // The record scan's line tells why it cannot be served.
  if (!image) return;
  const std::uint64_t sectors = image->sector_count();
  if (sectors > options.limit / pc::kSectorSize) {
    hashes.notes.push_back(NotHashedNote("the media", LargerThanLimit(options.limit)));
    return;
  }
  StreamDigests digests(kinds);
  const std::span<std::uint8_t> piece = Piece();
  std::uint64_t bad = 0;
  for (std::uint64_t lba = 0; lba < sectors;) {
    if (PastDeadline(options)) {
      hashes.notes.push_back(
          NotHashedNote("the media", OutOfTime(lba * pc::kSectorSize, sectors * pc::kSectorSize)));
      return;
    }
    const auto count =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(kPieceSectors, sectors - lba));
    const std::span<std::uint8_t> out = piece.first(std::size_t{count} * pc::kSectorSize);
    pc::DiskStatus status = image->ReadUnserved(lba, count, out);
    // Which sectors failed, each as it was served: what a copy of the medium holds of it too.
    for (std::uint32_t i = 0; status != pc::DiskStatus::Success && i < count; ++i) {
      const pc::DiskStatus one =
          image->ReadUnserved(lba + i, 1, out.subspan(std::size_t{i} * pc::kSectorSize));
      if (one == pc::DiskStatus::Timeout) {
        static constexpr char kDigits[] = "0123456789ABCDEF";
        const auto code = static_cast<unsigned>(one);
        hashes.notes.push_back(NotHashedNote(
            "the media", "the container stopped serving them at sector " + std::to_string(lba + i) +
                             " (BIOS status " + kDigits[code >> 4] + kDigits[code & 0x0F] + "h)"));
        return;
      }
      if (one != pc::DiskStatus::Success) ++bad;
    }
    digests.Update(out);
    lba += count;
  }
  const DigestTexts texts = digests.Finish();
  PutDigests(texts, "media_", hashes.members);
  if (bad != 0) {
    hashes.notes.push_back("the media hashes take " + std::to_string(bad) +
                           (bad == 1 ? " sector" : " sectors") +
                           " that read with an error as the container served them");
  }
  const std::string stored = image->stored_md5();
  if (stored.empty()) return;
  hashes.members["media_md5_stored"] = stored;
  if (!texts.md5.empty()) hashes.members["media_md5_matches"] = texts.md5 == stored;
}

}  // namespace scan
