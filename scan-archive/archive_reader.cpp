// Archives of images read member by member in libarchive's child (archive_reader.h).
#include "scan-archive/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/host/media/decoder_sandbox.h"
#include "scan-archive/hashes.h"
#include "scan-archive/stream_io.h"

namespace scan {
namespace {

using Clock = std::chrono::steady_clock;

// The signatures at the start of each archive, and where tar's lies.
constexpr std::array<std::uint8_t, 4> kZipLocal = {'P', 'K', 0x03, 0x04};
constexpr std::array<std::uint8_t, 4> kZipEmpty = {'P', 'K', 0x05, 0x06};
constexpr std::array<std::uint8_t, 6> k7z = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::array<std::uint8_t, 6> kXz = {0xFD, '7', 'z', 'X', 'Z', 0x00};
constexpr std::array<std::uint8_t, 2> kGzip = {0x1F, 0x8B};
constexpr std::size_t kTarMagicAt = 257;
constexpr std::string_view kTarMagic = "ustar";
constexpr std::size_t kTarHeader = 512;

template <std::size_t N>
bool StartsWith(std::span<const std::uint8_t> bytes, const std::array<std::uint8_t, N>& magic) {
  return bytes.size() >= N && std::equal(magic.begin(), magic.end(), bytes.begin());
}

bool IsTarHeader(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kTarMagicAt + kTarMagic.size() &&
         std::equal(kTarMagic.begin(), kTarMagic.end(), bytes.begin() + kTarMagicAt);
}

// The first tar header's worth of what a gzip file inflates to (fewer bytes when it holds
// fewer): enough to tell a tar from a gzip image without inflating the rest.
std::vector<std::uint8_t> InflatedHead(int fd) {
  std::vector<std::uint8_t> out(kTarHeader);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return {};
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  std::array<std::uint8_t, 4096> in{};
  off_t at = 0;
  int result = Z_OK;
  // A gzip header may carry a long name or comment: a few blocks of input are looked at.
  for (int block = 0; block < 16 && z.avail_out != 0 && result == Z_OK; ++block) {
    const ssize_t n = ::pread(fd, in.data(), in.size(), at);
    if (n <= 0) break;
    at += n;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(n);
    result = inflate(&z, Z_NO_FLUSH);
  }
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// What the child sends, each as a byte of its kind, the payload's size (4 bytes, this host's
// order: both ends are this program) and the payload.
constexpr std::size_t kFrameHead = 5;
// A member's start: whether it is a regular file, whether its size is known, the size (8 bytes),
// then the name.
constexpr std::size_t kMemberHead = 10;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMaxName = 4096;
constexpr std::size_t kMaxReason = 400;
// Nothing the child sends honestly is longer.
constexpr std::size_t kMaxFrame = std::max(kChunk, kMemberHead + kMaxName);

using Kind = ArchiveEvent::Kind;

bool SendFrame(int fd, Kind kind, std::string_view payload) {
  std::string frame(kFrameHead, '\0');
  frame[0] = static_cast<char>(kind);
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::memcpy(frame.data() + 1, &size, sizeof size);
  frame += payload;
  return WriteFully(fd, frame);
}

std::string ErrorOf(archive* a) {
  const char* text = archive_error_string(a);
  std::string reason = text != nullptr && *text != '\0' ? text : "libarchive gives no reason";
  if (reason.size() > kMaxReason) reason.resize(kMaxReason);
  return reason;
}

// The names libarchive's conversions of member names have glibc look for (its character-set
// modules): reported missing, so that glibc falls back on what it has built in.
constexpr std::string_view kMissingNames[] = {"gconv-modules.cache", "gconv-modules",
                                              "gconv-modules.d", "locale-archive"};

// The member's data until its end, the limit or damage; false when the archive can be read no
// further (already sent).
bool SendData(archive* a, int out, std::uint64_t limit) {
  static std::array<char, kChunk> buffer;
  std::uint64_t sent = 0;
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
    if (n == 0) return SendFrame(out, Kind::kEnd, "");
    if (n < 0) {
      const std::string why = ErrorOf(a);
      if (!SendFrame(out, Kind::kRefused, "cannot be read: " + why)) return false;
      // Damage inside one member: the next may still be read; past it, nothing more can.
      if (n != ARCHIVE_FATAL) return true;
      SendFrame(out, Kind::kBroken, why);
      return false;
    }
    sent += static_cast<std::uint64_t>(n);
    if (sent > limit) {
      return SendFrame(out, Kind::kRefused, OverMemberLimit(limit));
    }
    if (!SendFrame(out, Kind::kData,
                   std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return false;
    }
  }
}

// What the worker holds open (the pool's pipes, a kept child's, the files of the members taken
// out) is none of the reader's: it keeps its archive and its pipe, and its standard input, output
// and error are /dev/null, so that even a reader gone wrong can neither read the worker's input
// nor write into its answers.
bool KeepOnly(int fd, int out) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  for (int standard = 0; standard <= 2; ++standard) {
    if (::dup2(null, standard) < 0) return false;
  }
  const unsigned low = static_cast<unsigned>(std::min(fd, out));
  const unsigned high = static_cast<unsigned>(std::max(fd, out));
  if (low < 3) return false;
  return (low == 3 || ::close_range(3, low - 1, 0) == 0) &&
         (high == low + 1 || ::close_range(low + 1, high - 1, 0) == 0) &&
         ::close_range(high + 1, ~0U, 0) == 0;
}

[[noreturn]] void ReadInChild(int fd, int out, std::uint64_t limit, unsigned processor_seconds) {
  const int replies[] = {out};
  if (!KeepOnly(fd, out) || ::lseek(fd, 0, SEEK_SET) != 0 ||
      !pc::host::EnterDecoderCell({.replies = replies,
                                   .missing_names = kMissingNames,
                                   .processor_seconds = processor_seconds})) {
    SendFrame(out, Kind::kBroken, "the reader of the archive cannot be confined: not opened");
    ::_exit(0);
  }
  archive* a = archive_read_new();
  // The streaming zip reader goes from member to member as they lie: a zip cut short still gives
  // the members before the cut (the seeking one starts from the directory at the end).
  archive_read_support_format_zip_streamable(a);
  archive_read_support_format_7zip(a);
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_xz(a);
  if (archive_read_open_fd(a, fd, kChunk) != ARCHIVE_OK) {
    SendFrame(out, Kind::kBroken, ErrorOf(a));
    ::_exit(0);
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int result = archive_read_next_header(a, &entry);
    if (result == ARCHIVE_EOF) {
      SendFrame(out, Kind::kFinished, "");
      break;
    }
    if (result == ARCHIVE_FATAL || result == ARCHIVE_RETRY || entry == nullptr) {
      SendFrame(out, Kind::kBroken, ErrorOf(a));
      break;
    }
    const char* name = archive_entry_pathname(entry);
    std::string head(kMemberHead, '\0');
    head[0] = archive_entry_filetype(entry) == AE_IFREG ? 1 : 0;
    head[1] = archive_entry_size_is_set(entry) ? 1 : 0;
    const auto size =
        static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
    std::memcpy(head.data() + 2, &size, sizeof size);
    head += std::string(name != nullptr ? name : "").substr(0, kMaxName);
    if (!SendFrame(out, Kind::kMember, head)) break;
    if (head[0] == 0) continue;
    bool sent = true;
    if (result == ARCHIVE_FAILED) {
      sent = SendFrame(out, Kind::kRefused, "cannot be read: " + ErrorOf(a));
    } else if (archive_entry_is_encrypted(entry)) {
      // No passphrase is tried: the run is given none, and guessing one is no check's work.
      sent = SendFrame(out, Kind::kRefused,
                       "encrypted: the archive keeps the member under a passphrase, which "
                       "scan-archive does not have");
    } else {
      sent = SendData(a, out, limit);
    }
    if (!sent) break;
  }
  // No archive_read_free: the process ends here, and what it holds goes with it.
  ::_exit(0);
}

std::string Ended(int status) {
  if (!WIFSIGNALED(status)) return "the reader of the archive ended before the archive's end";
  const int signal = WTERMSIG(status);
  if (signal == SIGSYS) {
    return "the reader of the archive made a call outside its cell, and was killed";
  }
  if (signal == SIGXCPU) {
    return "the reader of the archive ran past its processor time, and was stopped";
  }
  return std::string("the reader of the archive ended on ") + ::strsignal(signal);
}

}  // namespace

std::string ArchiveWordOf(int fd) {
  std::array<std::uint8_t, kTarHeader> head{};
  const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
  if (n <= 0) return "";
  const std::span<const std::uint8_t> bytes(head.data(), static_cast<std::size_t>(n));
  if (StartsWith(bytes, kZipLocal) || StartsWith(bytes, kZipEmpty)) return "zip";
  if (StartsWith(bytes, k7z)) return "7z";
  if (StartsWith(bytes, kXz)) return "tar.xz";
  if (IsTarHeader(bytes)) return "tar";
  if (StartsWith(bytes, kGzip) && IsTarHeader(InflatedHead(fd))) return "tar.gz";
  return "";
}

bool HasArchiveSuffix(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {".zip", ".7z",     ".tar", ".tar.gz",
                                                   ".tgz", ".tar.xz", ".txz"};
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [name](std::string_view s) {
    return name.size() > s.size() &&
           std::equal(
               s.begin(), s.end(), name.end() - static_cast<std::ptrdiff_t>(s.size()),
               [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
  });
}

std::string OverMemberLimit(std::uint64_t limit) {
  return "larger than the limit of " + SizeText(limit) +
         " for a member of an archive (--member-limit): not checked";
}

ArchiveReader::ArchiveReader(int fd, std::uint64_t member_limit, unsigned processor_seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    start_failure_ = std::string("cannot start the reader of the archive: ") + std::strerror(errno);
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    start_failure_ = std::string("cannot start the reader of the archive: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    // Nobody left to read what it sends: it goes too.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(signal, SIG_DFL);
    ::close(fds[0]);
    ReadInChild(fd, fds[1], member_limit, processor_seconds);
  }
  ::close(fds[1]);
  child_ = pid;
  from_child_ = fds[0];
}

ArchiveReader::~ArchiveReader() {
  End();
}

void ArchiveReader::End() {
  if (from_child_ >= 0) ::close(from_child_);
  from_child_ = -1;
  if (child_ != 0) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  child_ = 0;
  ended_ = true;
}

ArchiveEvent ArchiveReader::Next(Clock::time_point deadline) {
  ArchiveEvent event;
  if (!start_failure_.empty()) {
    event.reason = start_failure_;
    start_failure_.clear();
    ended_ = true;
    return event;
  }
  if (ended_) {
    event.reason = "the reader of the archive has ended";
    return event;
  }
  for (;;) {
    if (inbox_.size() >= kFrameHead) {
      std::uint32_t size = 0;
      std::memcpy(&size, inbox_.data() + 1, sizeof size);
      const auto kind = static_cast<Kind>(static_cast<std::uint8_t>(inbox_[0]));
      if (size > kMaxFrame || kind > Kind::kBroken ||
          (kind == Kind::kMember && size < kMemberHead)) {
        End();
        event.reason = "the reader of the archive sent what makes no sense";
        return event;
      }
      if (inbox_.size() >= kFrameHead + size) {
        const std::string payload = inbox_.substr(kFrameHead, size);
        inbox_.erase(0, kFrameHead + size);
        event.kind = kind;
        if (kind == Kind::kMember) {
          event.regular = payload[0] != 0;
          std::uint64_t bytes = 0;
          std::memcpy(&bytes, payload.data() + 2, sizeof bytes);
          if (payload[1] != 0) event.size = bytes;
          event.name = payload.substr(kMemberHead);
        } else if (kind == Kind::kData) {
          event.data = payload;
        } else {
          event.reason = payload;
        }
        if (kind == Kind::kFinished || kind == Kind::kBroken) End();
        return event;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      End();
      event.reason = "the reader of the archive sent nothing for too long, and was stopped";
      return event;
    }
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100))) <= 0) continue;
    char buffer[kChunk + kFrameHead];
    const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      inbox_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    int status = 0;
    while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
    }
    child_ = 0;
    End();
    event.reason = Ended(status);
    return event;
  }
}

}  // namespace scan
