// The undo journal: its file format, written before every change and read back by --undo-apply.
#include "platform/run/undo_journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/api/bios.h"
#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

// Header fields.
constexpr std::size_t kMagicAt = 0, kMagicBytes = 8, kVersionAt = 8, kMadeAt = 12, kProgramAt = 20,
                      kProgramBytes = 16, kHeaderDigestAt = 36;
static_assert(kHeaderDigestAt + 32 == kUndoHeaderBytes);
static_assert(sizeof kUndoMagic == kMagicBytes + 1);
// Entry framing.
constexpr std::size_t kTagAt = 0, kBodyLengthAt = 4, kBodyAt = 8, kDigestBytes = 32;
constexpr char kImageTag[4] = {'I', 'M', 'G', 0};
constexpr char kChangeTag[4] = {'C', 'H', 'G', 0};
// Image body.
constexpr std::size_t kImgTarget = 0, kImgKind = 1, kImgSize = 4, kImgDevice = 12, kImgInode = 20,
                      kImgRdev = 28, kImgPathLength = 36, kImgPath = 38;
// Change body.
constexpr std::size_t kChgImage = 0, kChgLength = 2, kChgOffset = 4, kChgOld = 12;
constexpr std::size_t kMaxBody = kImgPath + kUndoMaxPath;
static_assert(kChgOld + kUndoMaxChangeBytes + kDigestBytes < kMaxBody);

std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return Get32(b, at) | (std::uint64_t{Get32(b, at + 4)} << 32);
}
void Put64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) {
  Put32(b, at, static_cast<std::uint32_t>(v));
  Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}

void AppendDigest(std::vector<std::uint8_t>& bytes, std::size_t from) {
  Sha256Digest d = Sha256(std::span(bytes).subspan(from));
  bytes.insert(bytes.end(), d.begin(), d.end());
}

bool DigestMatches(std::span<const std::uint8_t> covered, std::span<const std::uint8_t> digest) {
  Sha256Digest d = Sha256(covered);
  return std::equal(d.begin(), d.end(), digest.begin());
}

// Whether a whole entry with its checksum right starts at `rest` (whatever its body holds).
bool HoldsCheckedEntry(std::span<const std::uint8_t> rest) {
  if (rest.size() < kBodyAt + kDigestBytes || (std::memcmp(rest.data(), kImageTag, 4) != 0 &&
                                               std::memcmp(rest.data(), kChangeTag, 4) != 0)) {
    return false;
  }
  const std::uint32_t n = Get32(rest, kBodyLengthAt);
  return n <= kMaxBody && rest.size() >= kBodyAt + n + kDigestBytes &&
         DigestMatches(rest.first(kBodyAt + n), rest.subspan(kBodyAt + n, kDigestBytes));
}

void AppendEntry(std::vector<std::uint8_t>& out, const char (&tag)[4],
                 std::span<const std::uint8_t> body) {
  std::size_t start = out.size();
  out.resize(start + kBodyAt);
  std::memcpy(out.data() + start + kTagAt, tag, 4);
  Put32(std::span(out).subspan(start), kBodyLengthAt, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  AppendDigest(out, start);
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string full = std::string(cwd) + "/" + path;
  std::free(cwd);
  return full;
}

// A file name made of the image's own name: letters, digits and ".-_+" kept, the rest '_'.
std::string NamePart(const std::string& image) {
  std::string base = image.substr(image.find_last_of('/') + 1);
  if (base.empty()) base = "image";
  if (base.size() > 64) base.resize(64);
  for (char& c : base) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_' || c == '+';
    if (!plain) c = '_';
  }
  if (base[0] == '.') base[0] = '_';
  return base;
}

// Makes each missing folder of `path` (mode 0700: the journal holds the disks' old sectors).
bool MakeFolders(const std::string& path) {
  for (std::size_t slash = 1; slash <= path.size(); ++slash) {
    if (slash != path.size() && path[slash] != '/') continue;
    std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SyncFolderOf(const std::string& file) {
  std::size_t slash = file.find_last_of('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  HostError ignored;
  Fd dir = OpenPath(folder, O_RDONLY | O_DIRECTORY, ignored);
  return dir.valid() && RetryOnEintr([&] { return ::fsync(dir.get()); }) == 0;
}

}  // namespace

std::string DefaultUndoFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      const struct passwd* pw = ::getpwuid(::getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return {};
    base = std::string(home) + "/.local/state";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/bootav/undo";
}

UndoJournal::UndoJournal(std::string chosen, std::string program)
    : chosen_(std::move(chosen)), program_(std::move(program)) {}

UndoJournal::~UndoJournal() {
  if (fd_ >= 0) ::close(fd_);
  if (ActiveWriteJournal() == this) SetActiveWriteJournal(nullptr);
}

void UndoJournal::Expect(std::uint8_t target, const std::string& path) {
  struct stat st {};
  std::optional<struct stat> found;
  if (::stat(path.c_str(), &st) == 0) found = st;
  expected_.push_back({target, path, found});
}

bool UndoJournal::Fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  // Whatever a failed write left past the last whole entry is cut off again where it can be: a
  // later reader would ignore it as torn anyway.
  if (fd_ >= 0) (void)::ftruncate(fd_, static_cast<off_t>(end_));
  return false;
}

bool UndoJournal::Create(const std::string& first_image) {
  std::string file = chosen_;
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  HostError error;
  Fd fd;
  if (!file.empty()) {
    fd = OpenPath(file, flags, error);
    if (!fd.valid()) return Fail("the undo journal " + error.text);
  } else {
    std::string folder = DefaultUndoFolder();
    if (folder.empty()) return Fail("the undo journal: no $XDG_STATE_HOME and no home folder");
    if (!MakeFolders(folder)) {
      return Fail("the undo journal: cannot make " + folder + ": " + std::strerror(errno));
    }
    char stamp[32];
    std::time_t now = std::time(nullptr);
    struct tm utc {};
    ::gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string stem = folder + "/" + NamePart(first_image) + "." + stamp;
    // Two runs on the same image within a second get names of their own.
    for (int n = 1; n <= 100 && !fd.valid(); ++n) {
      // Appended piece by piece: GCC 12 at -O2 takes "-" + std::to_string(n) for an overlapping
      // copy (-Werror=restrict) and fails the release build.
      file = stem;
      if (n > 1) {
        file += '-';
        file += std::to_string(n);
      }
      file += ".undo";
      fd = OpenPath(file, flags, error);
      if (!fd.valid() && errno != EEXIST) break;
    }
    if (!fd.valid()) return Fail("the undo journal " + error.text);
  }
  ::fchmod(fd.get(), 0600);
  std::vector<std::uint8_t> header(kHeaderDigestAt);
  std::memcpy(header.data() + kMagicAt, kUndoMagic, kMagicBytes);
  Put16(header, kVersionAt, kUndoVersion);
  Put64(header, kMadeAt, static_cast<std::uint64_t>(std::time(nullptr)));
  std::memcpy(header.data() + kProgramAt, program_.data(),
              std::min(program_.size(), kProgramBytes));
  AppendDigest(header, 0);
  fd_ = fd.Release();
  path_ = file;
  if (!WriteFully(fd_, 0, header) || RetryOnEintr([&] { return ::fsync(fd_); }) != 0 ||
      !SyncFolderOf(file)) {
    return Fail("the undo journal " + file + ": " + std::strerror(errno));
  }
  end_ = header.size();
  return true;
}

std::optional<std::uint16_t> UndoJournal::ImageIndex(const struct stat& st, std::uint64_t size,
                                                     const std::string& path,
                                                     std::vector<std::uint8_t>& out) {
  // One entry for each medium: a diskette drive whose diskette was changed is another image,
  // with its own size and device, though its path is the same.
  for (std::size_t i = 0; i < images_.size(); ++i) {
    if (images_[i].device == st.st_dev && images_[i].inode == st.st_ino &&
        images_[i].rdev == st.st_rdev && images_[i].size == size) {
      return static_cast<std::uint16_t>(i);
    }
  }
  if (images_.size() >= 0xFFFF) return std::nullopt;
  std::uint8_t target = kUndoOtherTarget;
  std::string named = path;
  for (const Expected& e : expected_) {
    if (e.st && e.st->st_dev == st.st_dev && e.st->st_ino == st.st_ino) {
      target = e.target;
      named = e.path;
      break;
    }
  }
  // A medium put in after the start (another device or file at the drive's path) is the drive's.
  for (const Expected& e : expected_) {
    if (target == kUndoOtherTarget && e.path == path) target = e.target;
  }
  named = Absolute(named);
  if (named.empty() || named.size() > kUndoMaxPath) return std::nullopt;
  std::vector<std::uint8_t> body(kImgPath);
  body[kImgTarget] = target;
  body[kImgKind] = S_ISBLK(st.st_mode) ? kUndoBlockDevice : kUndoRegularFile;
  Put64(body, kImgSize, size);
  Put64(body, kImgDevice, st.st_dev);
  Put64(body, kImgInode, st.st_ino);
  Put64(body, kImgRdev, st.st_rdev);
  Put16(body, kImgPathLength, static_cast<std::uint16_t>(named.size()));
  body.insert(body.end(), named.begin(), named.end());
  AppendEntry(out, kImageTag, body);
  images_.push_back({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_rdev), size});
  return static_cast<std::uint16_t>(images_.size() - 1);
}

bool UndoJournal::Record(const struct stat& st, std::uint64_t size, const std::string& path,
                         std::uint64_t offset, std::span<const std::uint8_t> old_bytes,
                         std::span<const std::uint8_t> new_bytes, std::size_t unit) {
  if (!failure_.empty()) return false;
  if (old_bytes.size() != new_bytes.size() || unit == 0 || unit > kUndoMaxChangeBytes) {
    return Fail("the undo journal: a change it cannot hold");
  }
  if (fd_ < 0 && !Create(path)) return false;
  std::vector<std::uint8_t> out;
  std::size_t images_before = images_.size();
  std::optional<std::uint16_t> image = ImageIndex(st, size, path, out);
  if (!image) return Fail("the undo journal: the image's path cannot be kept");
  for (std::size_t at = 0; at < old_bytes.size(); at += unit) {
    std::size_t n = std::min(unit, old_bytes.size() - at);
    std::vector<std::uint8_t> body(kChgOld);
    Put16(body, kChgImage, *image);
    Put16(body, kChgLength, static_cast<std::uint16_t>(n));
    Put64(body, kChgOffset, offset + at);
    body.insert(body.end(), old_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                old_bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    Sha256Digest digest = Sha256(new_bytes.subspan(at, n));
    body.insert(body.end(), digest.begin(), digest.end());
    AppendEntry(out, kChangeTag, body);
  }
  if (!WriteFully(fd_, end_, out) || RetryOnEintr([&] { return ::fsync(fd_); }) != 0) {
    int failure = errno;
    images_.resize(images_before);
    return Fail("the undo journal " + path_ + ": " + std::strerror(failure));
  }
  end_ += out.size();
  return true;
}

std::optional<UndoJournalContents> ParseUndoJournal(std::span<const std::uint8_t> bytes,
                                                    std::string& error) {
  if (bytes.size() < kUndoHeaderBytes ||
      std::memcmp(bytes.data() + kMagicAt, kUndoMagic, kMagicBytes) != 0) {
    error = "is no undo journal";
    return std::nullopt;
  }
  if (!DigestMatches(bytes.first(kHeaderDigestAt), bytes.subspan(kHeaderDigestAt, kDigestBytes))) {
    error = "the undo journal's header is damaged";
    return std::nullopt;
  }
  if (Get16(bytes, kVersionAt) != kUndoVersion) {
    error = "an undo journal of version " + std::to_string(Get16(bytes, kVersionAt)) +
            ", which this program does not know";
    return std::nullopt;
  }
  UndoJournalContents j;
  j.made = static_cast<std::int64_t>(Get64(bytes, kMadeAt));
  for (std::size_t i = 0; i < kProgramBytes && bytes[kProgramAt + i] != 0; ++i) {
    j.program += static_cast<char>(bytes[kProgramAt + i]);
  }
  std::size_t at = kUndoHeaderBytes;
  while (at < bytes.size()) {
    std::span<const std::uint8_t> rest = bytes.subspan(at);
    if (rest.size() < kBodyAt + kDigestBytes) break;
    std::uint32_t n = Get32(rest, kBodyLengthAt);
    if (n > kMaxBody || rest.size() < kBodyAt + n + kDigestBytes) break;
    if (!DigestMatches(rest.first(kBodyAt + n), rest.subspan(kBodyAt + n, kDigestBytes))) break;
    std::span<const std::uint8_t> body = rest.subspan(kBodyAt, n);
    if (std::memcmp(rest.data(), kImageTag, 4) == 0) {
      if (n < kImgPath) break;
      std::uint16_t length = Get16(body, kImgPathLength);
      if (length == 0 || length > kUndoMaxPath || kImgPath + length != n) break;
      UndoImage image;
      image.target = body[kImgTarget];
      image.kind = body[kImgKind];
      if (image.kind != kUndoRegularFile && image.kind != kUndoBlockDevice) break;
      image.size = Get64(body, kImgSize);
      image.device = Get64(body, kImgDevice);
      image.inode = Get64(body, kImgInode);
      image.rdev = Get64(body, kImgRdev);
      image.path.assign(reinterpret_cast<const char*>(body.data() + kImgPath), length);
      if (image.path.find('\0') != std::string::npos) break;
      j.images.push_back(std::move(image));
    } else if (std::memcmp(rest.data(), kChangeTag, 4) == 0) {
      if (n < kChgOld) break;
      UndoChange change;
      change.image = Get16(body, kChgImage);
      std::uint16_t length = Get16(body, kChgLength);
      if (change.image >= j.images.size() || length == 0 || length > kUndoMaxChangeBytes ||
          kChgOld + length + kDigestBytes != n) {
        break;
      }
      change.offset = Get64(body, kChgOffset);
      if (change.offset > UINT64_MAX - length) break;
      change.old_bytes.assign(body.begin() + kChgOld, body.begin() + kChgOld + length);
      std::copy_n(body.begin() + kChgOld + length, kDigestBytes, change.new_digest.begin());
      j.changes.push_back(std::move(change));
    } else {
      break;
    }
    at += kBodyAt + n + kDigestBytes;
  }
  j.ignored_bytes = bytes.size() - at;
  // Entries are only ever appended, and a write that fails stops the journal: a write cut short
  // leaves one entry that runs past the end, or bytes with no whole, checked entry among them.
  // Anything else (an entry that fits but fails its checks, whole ones after it) is damage.
  if (at < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(at);
    const bool runs_past_the_end =
        rest.size() >= kBodyAt &&
        (std::memcmp(rest.data(), kImageTag, 4) == 0 ||
         std::memcmp(rest.data(), kChangeTag, 4) == 0) &&
        Get32(rest, kBodyLengthAt) <= kMaxBody &&
        rest.size() < kBodyAt + Get32(rest, kBodyLengthAt) + kDigestBytes;
    for (std::size_t from = 0; from < rest.size() && !runs_past_the_end && !j.damaged; ++from) {
      j.damaged = HoldsCheckedEntry(rest.subspan(from));
    }
  }
  return j;
}

}  // namespace pc::host
