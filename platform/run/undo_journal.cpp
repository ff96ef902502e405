// The undo journal: its file format, written before every change and read back by --undo-apply.
#include "platform/run/undo_journal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/api/bios.h"
#include "platform/host/media/host_file.h"
#include "platform/run/command_output.h"

namespace pc::host {
namespace {

// Header fields. The seal comes where version 1 had its checksum, which follows it now.
constexpr std::size_t kMagicAt = 0, kMagicBytes = 8, kVersionAt = 8, kMadeAt = 12, kProgramAt = 20,
                      kProgramBytes = 16, kHeaderSealAt = 36, kDigestBytes = 32, kSealBytes = 32;
static_assert(kHeaderSealAt + kDigestBytes == kUndoUnsealedHeaderBytes);
static_assert(kHeaderSealAt + kSealBytes + kDigestBytes == kUndoHeaderBytes);
static_assert(sizeof kUndoMagic == kMagicBytes + 1);
// Entry framing.
constexpr std::size_t kTagAt = 0, kBodyLengthAt = 4, kBodyAt = 8;
constexpr char kImageTag[4] = {'I', 'M', 'G', 0};
constexpr char kChangeTag[4] = {'C', 'H', 'G', 0};
// Image body.
constexpr std::size_t kImgTarget = 0, kImgKind = 1, kImgFlags = 2, kImgSize = 4, kImgDevice = 12,
                      kImgInode = 20, kImgRdev = 28, kImgPathLength = 36, kImgPath = 38;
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

// Ends the piece of `out` that starts at `start` (the header or an entry, written up to its
// seal): the seal, over every byte of the journal so far, then the piece's checksum. `seal` has
// been given every byte before the piece, and is given the piece too.
void AppendSealAndDigest(std::vector<std::uint8_t>& out, std::size_t start, HmacSha256& seal) {
  seal.Update(std::span(out).subspan(start));
  const Sha256Digest sealed = seal.Seal();
  out.insert(out.end(), sealed.begin(), sealed.end());
  const Sha256Digest digest = Sha256(std::span(out).subspan(start));
  out.insert(out.end(), digest.begin(), digest.end());
  seal.Update(std::span(out).last(kSealBytes + kDigestBytes));
}

bool DigestMatches(std::span<const std::uint8_t> covered, std::span<const std::uint8_t> digest) {
  Sha256Digest d = Sha256(covered);
  return std::equal(d.begin(), d.end(), digest.begin());
}

// Whether a whole entry with its checksum right starts at `rest` (whatever its body holds), in a
// journal whose entries carry `seal` bytes of seal.
bool HoldsCheckedEntry(std::span<const std::uint8_t> rest, std::size_t seal) {
  if (rest.size() < kBodyAt + seal + kDigestBytes ||
      (std::memcmp(rest.data(), kImageTag, 4) != 0 &&
       std::memcmp(rest.data(), kChangeTag, 4) != 0)) {
    return false;
  }
  const std::uint32_t n = Get32(rest, kBodyLengthAt);
  return n <= kMaxBody && rest.size() >= kBodyAt + n + seal + kDigestBytes &&
         DigestMatches(rest.first(kBodyAt + n + seal),
                       rest.subspan(kBodyAt + n + seal, kDigestBytes));
}

void AppendEntry(std::vector<std::uint8_t>& out, const char (&tag)[4],
                 std::span<const std::uint8_t> body, HmacSha256& seal) {
  std::size_t start = out.size();
  out.resize(start + kBodyAt);
  std::memcpy(out.data() + start + kTagAt, tag, 4);
  Put32(std::span(out).subspan(start), kBodyLengthAt, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  AppendSealAndDigest(out, start, seal);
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

// $XDG_STATE_HOME/bootav (else ~/.local/state/bootav): the folder of the journals' folder and of
// the key. Empty when there is no home either.
std::string StateFolder() {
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
  return base + "/bootav";
}

constexpr char kKeyName[] = "undo.key";

// Why a file or folder that must be the user's alone is not: empty when it is. `others_read`:
// reading counts too (the key: whoever reads it can seal journals).
std::string NotYours(const struct stat& st, bool others_read) {
  if (st.st_uid != ::geteuid()) {
    return "is owned by uid " + std::to_string(st.st_uid) + ", not by you";
  }
  if ((st.st_mode & S_IWOTH) != 0) return "is writable by others";
  if ((st.st_mode & S_IWGRP) != 0) return "is writable by its group";
  if (others_read && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("can be read by others (mode ") + mode + ")";
  }
  return {};
}

// Reads the key from `dir` (the state folder, open); nullopt with errno ENOENT when there is none.
std::optional<UndoKey> ReadKey(int dir, const std::string& path, std::string& error) {
  Fd fd(RetryOnEintr([&] { return ::openat(dir, kKeyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) {
    const int failure = errno;
    error = "the undo key " + path +
            (failure == ELOOP ? std::string(" is a symbolic link")
                              : ": " + std::string(std::strerror(failure)));
    errno = failure;
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = "the undo key " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string why = S_ISREG(st.st_mode) ? NotYours(st, true) : "is no regular file";
  if (why.empty() && static_cast<std::uint64_t>(st.st_size) != kUndoKeyBytes) {
    why = "is damaged (" + Counted(static_cast<std::uint64_t>(st.st_size), "byte") + ", not " +
          std::to_string(kUndoKeyBytes) + ")";
  }
  UndoKey key{};
  if (why.empty() && !ReadFully(fd.get(), 0, key)) {
    why = std::string("cannot be read: ") + (errno == 0 ? "it got shorter" : std::strerror(errno));
  }
  if (!why.empty()) {
    error = "the undo key " + path + " " + why;
    errno = 0;
    return std::nullopt;
  }
  return key;
}

// Makes the key in `dir`: written whole under no name (O_TMPFILE) and only then linked in as
// undo.key, which fails on any file that is already there (as O_EXCL does), so that no run ever
// finds half a key, and one that loses a race takes the winner's. Where the file system has no
// nameless files, a new file of its own (O_EXCL) is written and linked in the same way.
bool MakeKey(int dir, const std::string& path, std::string& error) {
  std::string temporary;
  Fd fd(RetryOnEintr([&] { return ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); }));
  if (!fd.valid() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    temporary = "." + std::string(kKeyName) + "." + std::to_string(::getpid());
    fd = Fd(RetryOnEintr([&] {
      return ::openat(dir, temporary.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    }));
  }
  auto fail = [&](const char* what) {
    error = "the undo key " + path + " cannot be made: " + what + ": " + std::strerror(errno);
    if (!temporary.empty()) ::unlinkat(dir, temporary.c_str(), 0);
    return false;
  };
  if (!fd.valid()) return fail("no file");
  UndoKey key{};
  for (std::size_t got = 0; got < key.size();) {
    const ssize_t n =
        RetryOnEintr([&] { return ::getrandom(key.data() + got, key.size() - got, 0); });
    if (n < 0) return fail("no random bytes");
    got += static_cast<std::size_t>(n);
  }
  const bool written = ::fchmod(fd.get(), 0600) == 0 && WriteFully(fd.get(), 0, key) &&
                       RetryOnEintr([&] { return ::fsync(fd.get()); }) == 0;
  key.fill(0);
  if (!written) return fail("the write failed");
  int linked;
  if (temporary.empty()) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    linked = ::linkat(AT_FDCWD, self.c_str(), dir, kKeyName, AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT)
      linked = ::linkat(fd.get(), "", dir, kKeyName, AT_EMPTY_PATH);
  } else {
    linked = ::linkat(dir, temporary.c_str(), dir, kKeyName, 0);
    if (linked != 0 && errno != EEXIST) return fail("it cannot be put in place");
    ::unlinkat(dir, temporary.c_str(), 0);
  }
  if (linked != 0 && errno != EEXIST) return fail("it cannot be put in place");
  // The key must outlive a crash as long as any journal it seals does.
  if (RetryOnEintr([&] { return ::fsync(dir); }) != 0) return fail("its folder cannot be flushed");
  return true;
}

}  // namespace

std::string DefaultUndoFolder() {
  const std::string state = StateFolder();
  return state.empty() ? state : state + "/undo";
}

std::optional<UndoKey> LoadUndoKey(bool make, std::string& error) {
  const std::string folder = StateFolder();
  if (folder.empty()) {
    error = "no $XDG_STATE_HOME and no home folder to keep the undo key in";
    return std::nullopt;
  }
  const std::string path = folder + "/" + kKeyName;
  if (make && !MakeFolders(folder)) {
    error = "the undo key's folder " + folder + " cannot be made: " + std::strerror(errno);
    return std::nullopt;
  }
  Fd dir(RetryOnEintr(
      [&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
    error = errno == ENOENT ? "there is no undo key (" + path + " does not exist)"
            : errno == ELOOP || errno == ENOTDIR
                ? "the undo key's folder " + folder + " is no folder of its own (a link?)"
                : "the undo key's folder " + folder + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Whoever may change the folder may put a key of theirs in it.
  if (std::string why = NotYours(st, false); !why.empty()) {
    error = "the undo key's folder " + folder + " " + why;
    return std::nullopt;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::optional<UndoKey> key = ReadKey(dir.get(), path, error);
    if (key || errno != ENOENT) return key;
    if (!make) {
      error = "there is no undo key (" + path + " does not exist)";
      return std::nullopt;
    }
    if (!MakeKey(dir.get(), path, error)) return std::nullopt;
  }
  return std::nullopt;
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
  const bool link = ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  expected_.push_back({target, path, found, link});
}

bool UndoJournal::Fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  // Whatever a failed write left past the last whole entry is cut off again where it can be: a
  // later reader would ignore it as torn anyway.
  if (fd_ >= 0) (void)::ftruncate(fd_, static_cast<off_t>(end_));
  return false;
}

bool UndoJournal::Create(const std::string& first_image) {
  // The key first: without it there is no journal to make, and no file is left.
  std::string why;
  std::optional<UndoKey> key = LoadUndoKey(/*make=*/true, why);
  if (!key) return Fail("the undo journal: " + why);
  HmacSha256 seal(*key);
  key->fill(0);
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
  std::vector<std::uint8_t> header(kHeaderSealAt);
  std::memcpy(header.data() + kMagicAt, kUndoMagic, kMagicBytes);
  Put16(header, kVersionAt, kUndoVersion);
  Put64(header, kMadeAt, static_cast<std::uint64_t>(std::time(nullptr)));
  std::memcpy(header.data() + kProgramAt, program_.data(),
              std::min(program_.size(), kProgramBytes));
  AppendSealAndDigest(header, 0, seal);
  seal_ = seal;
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
                                                     std::vector<std::uint8_t>& out,
                                                     HmacSha256& seal) {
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
  // Whether the path was a link when the run took it: the drive's name as given at the start,
  // else what the path is now (a file that no drive names).
  std::optional<bool> link;
  for (const Expected& e : expected_) {
    if (e.st && e.st->st_dev == st.st_dev && e.st->st_ino == st.st_ino) {
      target = e.target;
      named = e.path;
      link = e.link;
      break;
    }
  }
  // A medium put in after the start (another device or file at the drive's path) is the drive's.
  for (const Expected& e : expected_) {
    if (target == kUndoOtherTarget && e.path == path) {
      target = e.target;
      link = e.link;
    }
  }
  if (!link) {
    struct stat now {};
    link = ::lstat(named.c_str(), &now) == 0 && S_ISLNK(now.st_mode);
  }
  named = Absolute(named);
  if (named.empty() || named.size() > kUndoMaxPath) return std::nullopt;
  std::vector<std::uint8_t> body(kImgPath);
  body[kImgTarget] = target;
  body[kImgKind] = S_ISBLK(st.st_mode) ? kUndoBlockDevice : kUndoRegularFile;
  body[kImgFlags] = *link ? kUndoPathWasLink : 0;
  Put64(body, kImgSize, size);
  Put64(body, kImgDevice, st.st_dev);
  Put64(body, kImgInode, st.st_ino);
  Put64(body, kImgRdev, st.st_rdev);
  Put16(body, kImgPathLength, static_cast<std::uint16_t>(named.size()));
  body.insert(body.end(), named.begin(), named.end());
  AppendEntry(out, kImageTag, body, seal);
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
  // Taken into the journal's once its entries are on the disk.
  HmacSha256 seal = *seal_;
  std::optional<std::uint16_t> image = ImageIndex(st, size, path, out, seal);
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
    AppendEntry(out, kChangeTag, body, seal);
  }
  if (!WriteFully(fd_, end_, out) || RetryOnEintr([&] { return ::fsync(fd_); }) != 0) {
    int failure = errno;
    images_.resize(images_before);
    return Fail("the undo journal " + path_ + ": " + std::strerror(failure));
  }
  end_ += out.size();
  *seal_ = seal;
  return true;
}

std::optional<UndoJournalContents> ParseUndoJournal(std::span<const std::uint8_t> bytes,
                                                    const UndoKey* key, UndoReadError& error) {
  error = {};
  if (bytes.size() < kUndoUnsealedHeaderBytes ||
      std::memcmp(bytes.data() + kMagicAt, kUndoMagic, kMagicBytes) != 0) {
    error.text = "is no undo journal";
    return std::nullopt;
  }
  // The version says where the header's checksum is: version 1's at 36, every later one's after
  // its seal.
  const std::uint16_t version = Get16(bytes, kVersionAt);
  const bool sealed = version != kUndoUnsealedVersion;
  const std::size_t seal_bytes = sealed ? kSealBytes : 0;
  const std::size_t header_bytes = kHeaderSealAt + seal_bytes + kDigestBytes;
  if (bytes.size() < header_bytes) {
    error.text = "is no undo journal";
    return std::nullopt;
  }
  if (!DigestMatches(bytes.first(kHeaderSealAt + seal_bytes),
                     bytes.subspan(kHeaderSealAt + seal_bytes, kDigestBytes))) {
    error.text = "the undo journal's header is damaged";
    return std::nullopt;
  }
  if (version != kUndoVersion && version != kUndoUnsealedVersion) {
    error.text = "an undo journal of version " + std::to_string(version) +
                 ", which this program does not know";
    return std::nullopt;
  }
  // Every byte before a seal is given to `seal`, and each seal is checked as it comes.
  std::optional<HmacSha256> seal;
  if (sealed) {
    error.unsealed = true;
    error.text = "was not made with your key";
    if (key == nullptr) return std::nullopt;
    seal.emplace(*key);
    seal->Update(bytes.first(kHeaderSealAt));
    if (!SameDigest(seal->Seal(), bytes.subspan(kHeaderSealAt).first<kSealBytes>())) {
      return std::nullopt;
    }
    seal->Update(bytes.subspan(kHeaderSealAt, kSealBytes + kDigestBytes));
    error = {};
  }
  UndoJournalContents j;
  j.version = version;
  j.made = static_cast<std::int64_t>(Get64(bytes, kMadeAt));
  for (std::size_t i = 0; i < kProgramBytes && bytes[kProgramAt + i] != 0; ++i) {
    j.program += static_cast<char>(bytes[kProgramAt + i]);
  }
  // An entry's bytes after its body: its seal, then its checksum.
  const std::size_t trailer = seal_bytes + kDigestBytes;
  std::size_t at = header_bytes;
  while (at < bytes.size()) {
    std::span<const std::uint8_t> rest = bytes.subspan(at);
    if (rest.size() < kBodyAt + trailer) break;
    std::uint32_t n = Get32(rest, kBodyLengthAt);
    if (n > kMaxBody || rest.size() < kBodyAt + n + trailer) break;
    if (!DigestMatches(rest.first(kBodyAt + n + seal_bytes),
                       rest.subspan(kBodyAt + n + seal_bytes, kDigestBytes))) {
      break;
    }
    // Its checksum is right, so it was written whole: a seal that is not the key's is no torn
    // write but a change made since (with the checksum made anew), or an entry of someone else's.
    if (seal) {
      seal->Update(rest.first(kBodyAt + n));
      if (!SameDigest(seal->Seal(), rest.subspan(kBodyAt + n).first<kSealBytes>())) {
        error.unsealed = true;
        error.text = "was changed after it was written: its entry at byte " + std::to_string(at) +
                     " does not carry your key's seal";
        return std::nullopt;
      }
      seal->Update(rest.subspan(kBodyAt + n, trailer));
    }
    std::span<const std::uint8_t> body = rest.subspan(kBodyAt, n);
    if (std::memcmp(rest.data(), kImageTag, 4) == 0) {
      if (n < kImgPath) break;
      std::uint16_t length = Get16(body, kImgPathLength);
      if (length == 0 || length > kUndoMaxPath || kImgPath + length != n) break;
      UndoImage image;
      image.target = body[kImgTarget];
      image.kind = body[kImgKind];
      if (image.kind != kUndoRegularFile && image.kind != kUndoBlockDevice) break;
      // Version 1 had no flags: its paths are never followed.
      if (sealed) {
        if ((body[kImgFlags] & ~kUndoPathWasLink) != 0) break;
        image.path_was_link = (body[kImgFlags] & kUndoPathWasLink) != 0;
      }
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
    at += kBodyAt + n + trailer;
  }
  j.ignored_bytes = bytes.size() - at;
  // Entries are only ever appended, and a write that fails stops the journal: a write cut short
  // leaves one entry that runs past the end, or bytes with no whole, checked entry among them.
  // Anything else (an entry that fits but fails its checks, whole ones after it) is damage.
  if (at < bytes.size()) {
    const std::span<const std::uint8_t> rest = bytes.subspan(at);
    const bool runs_past_the_end = rest.size() >= kBodyAt &&
                                   (std::memcmp(rest.data(), kImageTag, 4) == 0 ||
                                    std::memcmp(rest.data(), kChangeTag, 4) == 0) &&
                                   Get32(rest, kBodyLengthAt) <= kMaxBody &&
                                   rest.size() < kBodyAt + Get32(rest, kBodyLengthAt) + trailer;
    for (std::size_t from = 0; from < rest.size() && !runs_past_the_end && !j.damaged; ++from) {
      j.damaged = HoldsCheckedEntry(rest.subspan(from), seal_bytes);
    }
  }
  return j;
}

}  // namespace pc::host
