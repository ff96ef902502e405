// EWF, the Expert Witness format of forensic images (EnCase's .E01, and libewf's own ewfacquire):
// a whole disk or diskette in compressed chunks, split over a set of segment files (.E01, .E02,
// ...) that is opened from its first. libewf reads it in a child process that answers the
// drive's reads, so that a damaged or hostile set can neither crash nor hang the program. The set
// is evidence: it is never written (a write is refused as to a write-protected disk).
// MD5_* without the deprecation OpenSSL 3 gives them: its EVP interface would link in the loader
// of its providers, which a static program does without.
#define OPENSSL_API_COMPAT 10101
// The set's segment files are opened before the reader's filter, as libbfio handles (libewf's own
// copy of libbfio, whose functions it exports) that libewf is handed open.
#define LIBEWF_HAVE_BFIO 1
#include <fcntl.h>
#include <libewf.h>
#include <openssl/md5.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/host/files/fatal_signals.h"
#include "platform/host/media/decoder_sandbox.h"
#include "platform/host/media/image_medium.h"

namespace pc::host {
namespace {

constexpr std::size_t kSector = kSectorSize;

// ---------------------------------------------------------------------------------------------
// The start of a segment file, read by the probe without libewf (scan-archive asks it of every
// file it walks past).

// The file header: the signature, 01h, the segment's number (word, from 1), 0000h.
constexpr std::string_view kEwfSignature("EVF\x09\x0d\x0a\xff\x00", 8);
constexpr std::size_t kSegmentNumberAt = 9;
constexpr std::size_t kFileHeaderSize = 13;
// Then a chain of sections, each with a descriptor: its type (16 bytes, NUL-padded), the offset
// of the next descriptor in the file (qword), the section's size (qword), 40 bytes of padding,
// and the Adler-32 of the 72 bytes before it.
constexpr std::size_t kSectionNextAt = 16;
constexpr std::size_t kSectionChecksumAt = 72;
constexpr std::size_t kSectionDescriptorSize = 76;
// The media's size is in the "volume" section (or, in the oldest sets, "disk"), right after its
// descriptor: bytes per sector (dword) at 12 and the number of sectors (qword) at 16.
constexpr std::string_view kVolumeSection("volume\0", 7);
constexpr std::string_view kDiskSection("disk\0", 5);
constexpr std::size_t kVolumeBytesPerSectorAt = 12;
constexpr std::size_t kVolumeSectorCountAt = 16;
constexpr std::size_t kVolumeReadSize = 24;
// It follows the few header sections at the start of the first segment: a chain that has not
// come to it by then is taken for damaged.
constexpr int kMaxSectionsBeforeVolume = 64;

std::uint64_t Get64(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint64_t{Get32(b, at + 4)} << 32) | Get32(b, at);
}

struct SegmentStart {
  std::uint16_t segment = 0;
  std::uint32_t bytes_per_sector = 0;  // 0: no volume section was found
  std::uint64_t sectors = 0;
};

SegmentStart ReadSegmentStart(const ProbeInput& input) {
  SegmentStart start;
  start.segment = Get16(input.head, kSegmentNumberAt);
  std::uint64_t at = kFileHeaderSize;
  std::array<std::uint8_t, kSectionDescriptorSize> d{};
  for (int i = 0; i < kMaxSectionsBeforeVolume && at <= input.size &&
                  input.size - at >= kSectionDescriptorSize && input.ReadAt(at, d);
       ++i) {
    if (adler32(adler32(0, nullptr, 0), d.data(), kSectionChecksumAt) !=
        Get32(d, kSectionChecksumAt)) {
      break;
    }
    if (HasBytes(d, 0, kVolumeSection) || HasBytes(d, 0, kDiskSection)) {
      std::array<std::uint8_t, kVolumeReadSize> volume{};
      if (input.ReadAt(at + kSectionDescriptorSize, volume)) {
        start.bytes_per_sector = Get32(volume, kVolumeBytesPerSectorAt);
        start.sectors = Get64(volume, kVolumeSectorCountAt);
      }
      break;
    }
    // The last sections ("next", "done") point at themselves.
    const std::uint64_t next = Get64(d, kSectionNextAt);
    if (next <= at) break;
    at = next;
  }
  return start;
}

bool IsEwf(const ProbeInput& input) {
  return !input.block_device && HasBytes(input.head, 0, kEwfSignature);
}

std::string LaterSegment(std::uint16_t segment) {
  return "segment " + std::to_string(segment) +
         " of an EWF set, which is read from its first segment (.E01)";
}

// A diskette when its media are of a diskette's size, else a fixed disk; a set whose size cannot
// be read here, or whose sectors are not of 512 bytes, goes to the programs to say why.
void HoldsEwf(const ProbeInput& input, ImageProbe& result) {
  const SegmentStart start = ReadSegmentStart(input);
  if (start.segment != 1) {
    result.reason = LaterSegment(start.segment);
  } else if (start.bytes_per_sector != kSector || start.sectors == 0 ||
             start.sectors > UINT64_MAX / kSector) {
    HoldsRefused(input, result);
  } else {
    result.medium =
        IsDisketteSize(start.sectors * kSector) ? ProbedMedium::Diskette : ProbedMedium::FixedDisk;
  }
}

// ---------------------------------------------------------------------------------------------
// The reader in the child. It answers, on a socket, first how the set opened: a byte, 0 for a
// set it serves or 1 for a refusal; after a refusal the text of its reason; after a set, the
// media's bytes (qword), what the stored MD5 says of them (a byte of Md5Check), whether libewf
// finds segments damaged or missing (a byte, 1 if so) and the stored MD5 (16 bytes). Then a request
// is the offset (qword) and the length (dword, at most kMaxPieceBytes) of media data, and its
// answer a byte (0 read, 1 libewf could not read them: a chunk whose checksum fails, a segment
// missing) and that many bytes (zeros where unread, and for a chunk that failed its checksum, as
// libewf gives it).
//
// A diskette-sized set that reads whole without a failure, its segments sound, is answered
// whole instead: the first byte 2, the same header, then all of its media, after which the child
// ends. Its drive then needs no reader, and every open of the file while decoded media are kept
// (decoded_media.h) is served from what this one read.

constexpr std::uint8_t kReplySet = 0;
constexpr std::uint8_t kReplyRefused = 1;
constexpr std::uint8_t kReplyWhole = 2;
constexpr std::size_t kMaxReason = 400;
constexpr std::size_t kMd5Size = 16;
constexpr std::size_t kHeaderReplySize = 1 + 8 + 1 + 1 + kMd5Size;
constexpr std::size_t kRequestSize = 12;
constexpr std::uint32_t kMaxPieceSectors = 128;
constexpr std::uint32_t kMaxPieceBytes = kMaxPieceSectors * kSector;

enum class Md5Check : std::uint8_t { NoneStored, Matches, Differs, NotChecked, Unreadable };

// Opening a set reads its section tables, and an answer decompresses one or two chunks: a reader
// that takes longer is taken to loop on a hostile file and is stopped.
constexpr auto kOpenTimeLimit = std::chrono::seconds(20);
// The reader's address space, outside sanitizer builds.
constexpr rlim_t kReaderMemoryLimit = rlim_t{1} << 30;
constexpr auto kReadTimeLimit = std::chrono::seconds(10);

// libewf's last words on an error, as one line.
std::string EwfErrorText(libewf_error_t*& error) {
  std::array<char, 1024> text{};
  std::string line;
  if (error != nullptr && libewf_error_sprint(error, text.data(), text.size()) > 0) {
    line = text.data();
    // The first line is the outermost call's; the last, the cause.
    while (!line.empty() && (line.back() == '\n' || line.back() == '.')) line.pop_back();
    if (std::size_t cut = line.rfind('\n'); cut != std::string::npos) line.erase(0, cut + 1);
  }
  if (error != nullptr) libewf_error_free(&error);
  return line.empty() ? "libewf gives no reason" : line;
}

bool SendAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Blocking, for the child: false at the end of the stream or an error.
bool ReceiveAll(int fd, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::recv(fd, out.data(), out.size(), 0); });
    if (n <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The set's names from its first segment's (libewf's glob finds .E02 and on beside it); a first
// segment named otherwise is opened alone.
std::vector<std::string> SegmentNames(const std::string& path) {
  char** names = nullptr;
  int count = 0;
  libewf_error_t* error = nullptr;
  std::vector<std::string> found;
  if (libewf_glob(path.c_str(), path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count, &error) == 1) {
    for (int i = 0; i < count; ++i) found.emplace_back(names[i]);
    libewf_glob_free(names, count, &error);
  }
  if (error != nullptr) libewf_error_free(&error);
  if (found.empty()) found = {path};
  return found;
}

// Whether libewf found a chunk that failed its checksum among the sectors [first, first + count):
// it keeps a list of them as it reads (a chunk read again comes from its cache, and is listed
// still). Such a chunk reads as zeros, without a failed read.
bool ChecksumFailed(libewf_handle_t* handle, std::uint64_t first, std::uint64_t count) {
  std::uint32_t errors = 0;
  libewf_error_t* error = nullptr;
  if (libewf_handle_get_number_of_checksum_errors(handle, &errors, &error) != 1) errors = 0;
  bool failed = false;
  for (std::uint32_t i = 0; i < errors && !failed; ++i) {
    std::uint64_t start = 0, sectors = 0;
    if (libewf_handle_get_checksum_error(handle, i, &start, &sectors, &error) == 1) {
      failed = start < first + count && first < start + sectors;
    }
  }
  if (error != nullptr) libewf_error_free(&error);
  return failed;
}

// Reads `out.size()` bytes of media at `offset`: false when libewf could not read them all, or
// a chunk among them failed its checksum.
bool ReadMedia(libewf_handle_t* handle, std::uint64_t offset, std::span<std::uint8_t> out) {
  libewf_error_t* error = nullptr;
  const ssize_t n = libewf_handle_read_random(handle, out.data(), out.size(),
                                              static_cast<off64_t>(offset), &error);
  if (error != nullptr) libewf_error_free(&error);
  return n == static_cast<ssize_t>(out.size()) &&
         !ChecksumFailed(handle, offset / kSector, (out.size() + kSector - 1) / kSector);
}

// Reads the whole media of a diskette-sized set into `media`, in the pieces a drive asks for;
// false at the first piece libewf cannot read whole.
bool ReadWholeMedia(libewf_handle_t* handle, std::vector<std::uint8_t>& media) {
  for (std::uint64_t at = 0; at < media.size();) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kMaxPieceBytes, media.size() - at));
    if (!ReadMedia(handle, at, std::span(media).subspan(at, n))) return false;
    at += n;
  }
  return true;
}

// What the stored MD5 says of media read whole.
Md5Check CheckMd5(std::span<const std::uint8_t> media,
                  const std::array<std::uint8_t, kMd5Size>& stored) {
  MD5_CTX md5;
  MD5_Init(&md5);
  MD5_Update(&md5, media.data(), media.size());
  static_assert(MD5_DIGEST_LENGTH == kMd5Size);
  std::array<std::uint8_t, kMd5Size> digest{};
  MD5_Final(digest.data(), &md5);
  return digest == stored ? Md5Check::Matches : Md5Check::Differs;
}

// The segment files of the set, each open, in a pool that keeps them all open (libewf then has no
// file to open again); null when one cannot be opened, with `why` said.
libbfio_pool_t* OpenSegments(const std::vector<std::string>& names, std::string& why) {
  libbfio_pool_t* pool = nullptr;
  libbfio_error_t* error = nullptr;
  if (libbfio_pool_initialize(&pool, 0, LIBBFIO_POOL_UNLIMITED_NUMBER_OF_OPEN_HANDLES, &error) !=
      1) {
    why = EwfErrorText(error);
    return nullptr;
  }
  for (const std::string& name : names) {
    libbfio_handle_t* file = nullptr;
    int entry = 0;
    if (libbfio_file_initialize(&file, &error) != 1 ||
        libbfio_file_set_name(file, name.c_str(), name.size(), &error) != 1 ||
        libbfio_handle_open(file, LIBBFIO_OPEN_READ, &error) != 1 ||
        libbfio_pool_append_handle(pool, &entry, file, LIBBFIO_OPEN_READ, &error) != 1) {
      why = "libewf cannot open the set (" + EwfErrorText(error) + ")";
      return nullptr;
    }
  }
  return pool;
}

// Opens the set (its segment files before the filter, what they hold inside it) and says how;
// null after a refusal (already sent).
libewf_handle_t* OpenInChild(const std::string& path, int socket) {
  auto refuse = [&](const std::string& reason) -> libewf_handle_t* {
    std::vector<std::uint8_t> reply{kReplyRefused};
    reply.insert(reply.end(), reason.begin(), reason.begin() + std::min(reason.size(), kMaxReason));
    SendAll(socket, reply);
    return nullptr;
  };
  std::string why;
  libbfio_pool_t* segments = OpenSegments(SegmentNames(path), why);
  if (segments == nullptr) return refuse(why);
  const int replies[] = {socket};
  if (!EnterDecoderCell({.replies = replies, .memory_bytes = kReaderMemoryLimit})) {
    return refuse(std::string("cannot enter the reader's sandbox: ") + std::strerror(errno));
  }
  libewf_handle_t* handle = nullptr;
  libewf_error_t* error = nullptr;
  if (libewf_handle_initialize(&handle, &error) != 1) return refuse(EwfErrorText(error));
  if (libewf_handle_open_file_io_pool(handle, segments, LIBEWF_OPEN_READ, &error) != 1) {
    return refuse("libewf cannot open the set (" + EwfErrorText(error) + ")");
  }
  size64_t media = 0;
  std::uint32_t bytes_per_sector = 0;
  if (libewf_handle_get_media_size(handle, &media, &error) != 1 ||
      libewf_handle_get_bytes_per_sector(handle, &bytes_per_sector, &error) != 1) {
    return refuse("libewf cannot tell the media's size (" + EwfErrorText(error) + ")");
  }
  if (bytes_per_sector != kSector) {
    return refuse("its media have sectors of " + ByteCount(bytes_per_sector) +
                  "; a PC drive's are of 512");
  }
  if (media < kSector) return refuse("its media hold no whole sector");
  std::array<std::uint8_t, kMd5Size> stored{};
  const int have_md5 = libewf_handle_get_md5_hash(handle, stored.data(), stored.size(), &error);
  if (error != nullptr) libewf_error_free(&error);
  Md5Check check = have_md5 == 1 ? Md5Check::NotChecked : Md5Check::NoneStored;
  // A diskette's media cost a few milliseconds to read whole; a disk's would cost more than the
  // scan (ewfverify checks those).
  std::vector<std::uint8_t> whole;
  if (IsDisketteSize(media)) {
    whole.resize(media);
    if (!ReadWholeMedia(handle, whole)) {
      whole.clear();
      if (have_md5 == 1) check = Md5Check::Unreadable;
    } else if (have_md5 == 1) {
      check = CheckMd5(whole, stored);
    }
  }
  std::vector<std::uint8_t> reply(kHeaderReplySize);
  reply[0] = kReplySet;
  Put32(reply, 1, static_cast<std::uint32_t>(media & 0xFFFFFFFF));
  Put32(reply, 5, static_cast<std::uint32_t>(media >> 32));
  reply[9] = static_cast<std::uint8_t>(check);
  reply[10] = libewf_handle_segment_files_corrupted(handle, &error) == 1 ? 1 : 0;
  if (error != nullptr) libewf_error_free(&error);
  std::copy(stored.begin(), stored.end(), reply.begin() + 11);
  if (!whole.empty() && reply[10] == 0) {
    reply[0] = kReplyWhole;
    if (SendAll(socket, reply)) SendAll(socket, whole);
    return nullptr;  // nothing more is asked of it
  }
  return SendAll(socket, reply) ? handle : nullptr;
}

[[noreturn]] void ChildMain(const std::string& path, int socket) {
  // libewf may crash on a damaged set: then the child dies of the signal, which the drive tells,
  // and nothing of the parent's is cleaned up by the child.
  DefaultFatalSignalsInChild();
  // Whatever libewf prints goes nowhere: the terminal is the PC's screen.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  libewf_handle_t* handle = OpenInChild(path, socket);
  if (handle == nullptr) _exit(0);
  std::array<std::uint8_t, kRequestSize> request{};
  std::vector<std::uint8_t> answer(1 + kMaxPieceBytes);
  // The drive closes its end when it is done with the set.
  while (ReceiveAll(socket, request)) {
    const std::uint64_t offset = Get64(request, 0);
    const std::uint32_t length = Get32(request, 8);
    if (length > kMaxPieceBytes) _exit(1);
    std::fill(answer.begin(), answer.end(), 0);
    answer[0] = ReadMedia(handle, offset, std::span(answer).subspan(1, length)) ? 0 : 1;
    if (!SendAll(socket, std::span(answer).first(1 + length))) break;
  }
  _exit(0);
}

// ---------------------------------------------------------------------------------------------
// The drive's side.

std::string HexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

// The child, its end of the socket, and why it is no longer there.
class EwfReader {
 public:
  EwfReader(pid_t child, Fd socket, std::string what)
      : child_(child), socket_(std::move(socket)), what_(std::move(what)) {}
  ~EwfReader() { Stop(); }
  EwfReader(const EwfReader&) = delete;
  EwfReader& operator=(const EwfReader&) = delete;

  bool running() const { return child_ > 0; }
  const std::string& what() const { return what_; }

  bool Send(std::span<const std::uint8_t> bytes) {
    return running() && SendAll(socket_.get(), bytes);
  }

  // Exactly out.size() bytes before `limit` has passed; false on a timeout, the end of the
  // stream or an error, with `why` said.
  bool Receive(std::span<std::uint8_t> out, std::chrono::seconds limit, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!out.empty()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        why = "libewf gave no answer within " + std::to_string(limit.count()) + " s";
        return false;
      }
      struct pollfd p {
        socket_.get(), POLLIN, 0
      };
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) continue;
      const ssize_t n = ready < 0 ? -1 : RetryOnEintr([&] {
        return ::recv(socket_.get(), out.data(), out.size(), MSG_DONTWAIT);
      });
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        why = n < 0 ? std::string("reading libewf's answer: ") + std::strerror(errno) : Ended();
        return false;
      }
      out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the child (it ends by itself when its socket closes; one that does not is killed).
  void Stop() {
    if (child_ <= 0) return;
    socket_.Reset();
    ::kill(child_, SIGKILL);
    Reap();
  }

 private:
  // How the child ended, once it closed its end.
  std::string Ended() {
    Reap();
    if (WIFSIGNALED(status_)) {
      return std::string("libewf failed while reading it (") + strsignal(WTERMSIG(status_)) +
             "); the set may be damaged";
    }
    return "libewf stopped while reading it; the set may be damaged";
  }

  void Reap() {
    if (child_ <= 0) return;
    while (::waitpid(child_, &status_, 0) < 0 && errno == EINTR) {
    }
    child_ = -1;
  }

  pid_t child_;
  Fd socket_;
  std::string what_;  // "PATH: EWF (libewf)"
  int status_ = 0;
};

class EwfMedium final : public ImageMedium {
 public:
  EwfMedium(std::unique_ptr<EwfReader> reader, std::uint64_t bytes, std::string note,
            std::string stored_md5)
      : reader_(std::move(reader)),
        bytes_(bytes),
        note_(std::move(note)),
        stored_md5_(std::move(stored_md5)) {}
  // A set its reader answered whole (kReplyWhole): every sector read without a failure.
  EwfMedium(std::vector<std::uint8_t> whole, std::string note, std::string stored_md5)
      : bytes_(whole.size()),
        note_(std::move(note)),
        stored_md5_(std::move(stored_md5)),
        whole_(std::move(whole)) {}

  std::uint64_t data_bytes() const override { return bytes_ / kSector * kSector; }
  std::string container_name() const override { return "EWF (libewf)"; }
  std::string stored_md5() const override { return stored_md5_; }
  // A note (a stored MD5 the media do not match) is told at each open: such a set is not kept.
  bool decoded_whole() const override { return reader_ == nullptr && note_.empty(); }

  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    if (reader_ == nullptr) {
      std::copy_n(whole_.begin() + static_cast<std::ptrdiff_t>(lba * kSector),
                  std::size_t{count} * kSector, out.begin());
      return DiskStatus::Success;
    }
    DiskStatus status = DiskStatus::Success;
    for (std::uint32_t done = 0; done < count;) {
      const std::uint32_t n = std::min(count - done, kMaxPieceSectors);
      std::span<std::uint8_t> piece = out.subspan(std::size_t{done} * kSector, n * kSector);
      const DiskStatus read = ReadPiece(lba + done, n, piece);
      if (read == DiskStatus::Timeout) return read;
      // As a controller does, the transfer goes on to its end and says the first error.
      if (status == DiskStatus::Success) status = read;
      done += n;
    }
    return status;
  }

  // Evidence is never rewritten: --fda-out or --hda-out puts an overlay in front for repairs.
  DiskStatus Write(std::uint64_t, std::uint32_t, std::span<const std::uint8_t>) override {
    return DiskStatus::WriteProtected;
  }

  std::string TakeNote() override { return std::exchange(note_, {}); }

 private:
  // Once the reader is gone the drive answers as an empty one (80h).
  DiskStatus ReadPiece(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) {
    if (!reader_->running()) return DiskStatus::Timeout;
    std::array<std::uint8_t, kRequestSize> request{};
    const std::uint64_t offset = lba * kSector;
    Put32(request, 0, static_cast<std::uint32_t>(offset & 0xFFFFFFFF));
    Put32(request, 4, static_cast<std::uint32_t>(offset >> 32));
    Put32(request, 8, count * kSector);
    std::array<std::uint8_t, 1> answer{};
    std::string why;
    if (!reader_->Send(request) || !reader_->Receive(answer, kReadTimeLimit, why) ||
        !reader_->Receive(out.first(count * kSector), kReadTimeLimit, why)) {
      reader_->Stop();
      note_ = reader_->what() + ": " + (why.empty() ? "libewf stopped while reading it" : why) +
              "; the drive answers as an empty one (80h) from now on";
      return DiskStatus::Timeout;
    }
    // libewf checks each chunk's checksum: a chunk that fails reads as a CRC error, as a sector
    // the drive could not read whole.
    return answer[0] == 0 ? DiskStatus::Success : DiskStatus::CrcError;
  }

  std::unique_ptr<EwfReader> reader_;  // null: read whole, into whole_
  std::uint64_t bytes_;
  std::string note_;
  std::string stored_md5_;  // "" when the set stores none
  std::vector<std::uint8_t> whole_;
};

std::unique_ptr<ImageMedium> OpenEwf(const ImageFormat&, std::unique_ptr<HostFile> file,
                                     std::span<const std::uint8_t> first, HostError& error) {
  const std::string what = file->path() + ": EWF (libewf)";
  if (const std::uint16_t segment = Get16(first, kSegmentNumberAt); segment != 1) {
    error = CannotOpen(file->path() + ": " + LaterSegment(segment));
    return nullptr;
  }
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    error = CannotOpen(what + ": " + std::strerror(errno));
    return nullptr;
  }
  Fd ours(fds[0]);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[1]);
    error = CannotOpen(what + ": cannot start the reader: " + std::strerror(errno));
    return nullptr;
  }
  if (child == 0) {
    ::close(fds[0]);
    ChildMain(file->path(), fds[1]);
  }
  ::close(fds[1]);
  auto reader = std::make_unique<EwfReader>(child, std::move(ours), what);
  std::array<std::uint8_t, 1> kind{};
  std::string why;
  if (!reader->Receive(kind, kOpenTimeLimit, why)) {
    error = CannotOpen(what + ": " + why);
    return nullptr;
  }
  if (kind[0] == kReplyRefused) {
    std::string reason;
    std::array<std::uint8_t, 1> c{};
    std::string ignored;
    while (reason.size() < kMaxReason && reader->Receive(c, kReadTimeLimit, ignored)) {
      reason += static_cast<char>(c[0]);
    }
    error = CannotOpen(what + ": " + reason);
    return nullptr;
  }
  std::array<std::uint8_t, kHeaderReplySize - 1> header{};
  if ((kind[0] != kReplySet && kind[0] != kReplyWhole) ||
      !reader->Receive(header, kOpenTimeLimit, why)) {
    error = CannotOpen(what + ": " + (why.empty() ? "the reader's answer makes no sense" : why));
    return nullptr;
  }
  const std::uint64_t bytes = Get64(header, 0);
  const auto check = static_cast<Md5Check>(header[8]);
  const std::span<const std::uint8_t> stored = std::span(header).subspan(10, kMd5Size);
  std::string note;
  if (header[9] != 0) {
    note = what +
           ": libewf finds segment files of the set damaged or missing; what they held "
           "reads as CRC errors (10h)";
  } else if (check == Md5Check::Differs) {
    note = what + ": the media do not match the MD5 stored in the set (" + HexText(stored) +
           "); the image may be damaged or altered";
  } else if (check == Md5Check::Unreadable) {
    note = what + ": some of the media cannot be read (a chunk whose checksum fails reads as a " +
           "CRC error, 10h), so they were not checked against the MD5 stored in the set (" +
           HexText(stored) + ")";
  }
  std::string stored_md5 = check == Md5Check::NoneStored ? "" : HexText(stored);
  if (kind[0] == kReplyWhole) {
    // The child is our own code, but its answer is checked like any other input.
    if (!IsDisketteSize(bytes)) {
      error = CannotOpen(what + ": the reader's answer makes no sense");
      return nullptr;
    }
    std::vector<std::uint8_t> whole(bytes);
    if (!reader->Receive(whole, kOpenTimeLimit, why)) {
      error = CannotOpen(what + ": " + why);
      return nullptr;
    }
    return std::make_unique<EwfMedium>(std::move(whole), std::move(note), std::move(stored_md5));
  }
  return std::make_unique<EwfMedium>(std::move(reader), bytes, std::move(note),
                                     std::move(stored_md5));
}

constexpr std::string_view kEwfSuffixes[] = {".e01"};

}  // namespace

extern const ImageFormat kEwfFormat{.name = "EWF image",
                                    .word = "ewf",
                                    .report_kind = "ewf",
                                    .suffixes = kEwfSuffixes,
                                    .min_bytes = kFileHeaderSize + kSectionDescriptorSize,
                                    .probe = IsEwf,
                                    .holds = HoldsEwf,
                                    .open = OpenEwf};

}  // namespace pc::host
