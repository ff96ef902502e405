// Diskette containers of the archives (ImageDisk, TeleDisk, CopyQM, LDBS, CFI) through libdsk:
// decoded whole in a child process into sectors served from memory, and written from sectors.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/host/files/fatal_signals.h"
#include "platform/host/media/decoder_sandbox.h"
#include "platform/host/media/host_file.h"
#include "platform/host/media/image_archive.h"
#include "platform/host/media/image_imd.h"
#include "platform/host/media/image_overlay.h"

// libdsk.h uses size_t without including its header.
#include <libdsk.h>

namespace pc::host {
namespace {

constexpr std::size_t kSector = kSectorSize;

// What a diskette container may describe and still be a PC diskette the BIOS can address: one or
// two heads, sectors 1..n of 512 bytes with n at most 63, and a few cylinders past the 80 of the
// largest standard format (some formatters use 82 or 83).
constexpr std::uint32_t kMaxArchiveCylinders = 100;
constexpr std::uint32_t kMaxArchiveHeads = 2;
constexpr std::uint32_t kMaxArchiveSectors = 63;
constexpr std::uint64_t kMaxArchiveSectorCount =
    std::uint64_t{kMaxArchiveCylinders} * kMaxArchiveHeads * kMaxArchiveSectors;

// A child that has not finished decoding by then is taken to be looping on a hostile file. A
// real container of the largest diskette decodes in milliseconds; the processor time is bounded
// too (the child dies of SIGXCPU), so that a loop ends soon also where the machine is busy.
constexpr auto kDecodeTimeLimit = std::chrono::seconds(10);
constexpr rlim_t kDecodeProcessorSeconds = 4;

// ---------------------------------------------------------------------------------------------
// Recognising the containers by their headers.

// TeleDisk: "TD" (sectors stored plainly) or "td" (the rest of the file compressed with LZSS and
// adaptive Huffman codes), then a header whose bytes 0-9 are covered by a CRC-16 at 10-11.
constexpr std::size_t kTeleHeaderCrcAt = 10;
constexpr std::size_t kTeleHeaderSize = 12;
constexpr std::uint16_t kTeleCrcPolynomial = 0xA097;
// CopyQM: "CQ" 14h, then a header of 133 bytes whose byte sum is 0 modulo 256.
constexpr std::size_t kCopyQmHeaderSize = 133;
// LDBS, libdsk's own block store: "LBS" 01h, then the kind of store, "DSK" 02h for a disk.
constexpr std::string_view kLdbsMagic = "LBS\x01";
constexpr std::string_view kLdbsDiskType = "DSK\x02";
// CFI: tracks of a little-endian byte count, then blocks of a little-endian word: bit 15 set is a
// run of (word & 7FFFh) copies of the next byte, clear is that many bytes stored plainly.
constexpr std::uint16_t kCfiRunFlag = 0x8000;

std::uint16_t TeleCrc(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ kTeleCrcPolynomial : crc << 1);
    }
  }
  return crc;
}

bool StartsWith(std::span<const std::uint8_t> b, std::string_view text) {
  return b.size() >= text.size() && std::memcmp(b.data(), text.data(), text.size()) == 0;
}

constexpr ArchiveFormat kImageDisk{"ImageDisk", "imd"};
constexpr ArchiveFormat kTeleDisk{"TeleDisk", "tele"};
constexpr ArchiveFormat kCopyQm{"CopyQM", "copyqm"};
constexpr ArchiveFormat kLdbs{"LDBS", "ldbs"};
constexpr ArchiveFormat kCfi{"CFI", "cfi"};

// Walks the CFI tracks of `file`; true when at least `want_tracks` of them (all when 0) are whole,
// stored in exactly their stated length, and decode to one PC track size, the same for each.
// Such a file is no raw diskette (whose boot sector would have to start with those words), so it
// is taken as CFI.
bool WalksAsCfi(std::span<const std::uint8_t> file, std::uint64_t want_tracks = 0,
                std::uint32_t* sectors_per_track = nullptr, std::uint64_t* track_count = nullptr) {
  std::size_t at = 0;
  std::uint32_t track_bytes = 0;
  std::uint64_t tracks = 0;
  while (at < file.size() && (want_tracks == 0 || tracks < want_tracks)) {
    if (file.size() - at < 2) return false;
    std::size_t stored = Get16(file, at);
    at += 2;
    if (stored == 0 || file.size() - at < stored) return false;
    std::span<const std::uint8_t> track = file.subspan(at, stored);
    at += stored;
    std::uint32_t decoded = 0;
    std::size_t in = 0;
    while (in < track.size()) {
      if (track.size() - in < 2) return false;
      std::uint16_t word = Get16(track, in);
      in += 2;
      std::uint32_t count = word & ~kCfiRunFlag;
      std::size_t bytes = (word & kCfiRunFlag) ? 1 : count;
      if (count == 0 || track.size() - in < bytes) return false;
      in += bytes;
      decoded += count;
      if (decoded > kMaxArchiveSectors * kSector) return false;
    }
    if (decoded == 0 || decoded % kSector != 0) return false;
    if (track_bytes != 0 && decoded != track_bytes) return false;
    track_bytes = decoded;
    if (++tracks > std::uint64_t{kMaxArchiveCylinders} * kMaxArchiveHeads) return false;
  }
  if (sectors_per_track != nullptr) *sectors_per_track = track_bytes / kSector;
  if (track_count != nullptr) *track_count = tracks;
  return tracks > 0;
}

// ---------------------------------------------------------------------------------------------
// Decoding in a child process. The child writes to a pipe: one byte, 0 for a decoded diskette or
// 1 for a refusal; after a refusal the text of its reason; after a diskette the cylinders, heads
// and sectors per track (a byte each) and the name of libdsk's driver (a length byte, then the
// text). The diskette itself it writes into memory shared with the parent (a memory file, sealed
// against writes once the child is gone): one status byte per sector in LBA order from byte 0,
// the sectors from kSharedData. Sent through the pipe, a diskette was copied four times over.

constexpr std::uint8_t kReplyDiskette = 0;
constexpr std::uint8_t kReplyRefused = 1;
constexpr std::size_t kMaxReason = 400;
constexpr std::size_t kSharedData = (kMaxArchiveSectorCount + 4095) / 4096 * 4096;
constexpr std::size_t kSharedBytes = kSharedData + kMaxArchiveSectorCount * kSector;

// The shared memory of a decoded diskette, mapped.
class Mapping {
 public:
  Mapping(void* at, std::size_t size) : at_(at), size_(size) {}
  ~Mapping() {
    if (at_ != MAP_FAILED) ::munmap(at_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool valid() const { return at_ != MAP_FAILED; }
  std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(at_); }

 private:
  void* at_;
  std::size_t size_;
};

// The shared memory of a decoded diskette, sealed and mapped read-only: nothing may change the
// diskette once it is checked, and the seal fails while any process still has it mapped for
// writing. Not valid() when either fails (errno says why).
std::unique_ptr<Mapping> SealedReadOnly(int shared) {
  constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  return std::make_unique<Mapping>(
      ::fcntl(shared, F_ADD_SEALS, kSeals) == 0
          ? ::mmap(nullptr, kSharedBytes, PROT_READ, MAP_SHARED, shared, 0)
          : MAP_FAILED,
      kSharedBytes);
}

std::string LibdskError(dsk_err_t err) {
  const char* text = dsk_strerror(err);
  std::string s = text != nullptr ? text : "error " + std::to_string(err);
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

void Silent(const char*) {}
void SilentEnd() {}

std::string Plural(std::uint32_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string TrackName(std::uint32_t cylinder, std::uint32_t head) {
  return "cylinder " + std::to_string(cylinder) + " head " + std::to_string(head);
}

// Everything the child does, the diskette written to `shared` (kSharedBytes); returns the reply
// to send.
std::vector<std::uint8_t> DecodeInChild(const std::string& container,
                                        std::span<const std::uint8_t> file,
                                        const ArchiveFormat& format, std::uint8_t* shared) {
  auto refuse = [](const std::string& reason) {
    std::vector<std::uint8_t> reply{kReplyRefused};
    reply.insert(reply.end(), reason.begin(), reason.begin() + std::min(reason.size(), kMaxReason));
    return reply;
  };
  dsk_reportfunc_set(Silent, SilentEnd);
  DSK_PDRIVER drive = nullptr;
  dsk_err_t err = dsk_open(&drive, container.c_str(), format.libdsk_type, nullptr);
  if (err != DSK_ERR_OK)
    return refuse("libdsk cannot read it as " + std::string(format.name) + " (" + LibdskError(err) +
                  ")");
  // The geometry comes from the container's own tracks, not from libdsk's reading of the boot
  // sector (which an infected or non-DOS boot sector would mislead).
  DSK_GEOMETRY g{};
  g.dg_datarate = RATE_HD;
  g.dg_rwgap = 0x1B;
  g.dg_fmtgap = 0x54;
  // The driver's data rate and gaps, where it can tell them; the rest is probed below.
  dsk_getgeom(drive, &g);
  g.dg_sidedness = SIDES_ALT;
  g.dg_cylinders = kMaxArchiveCylinders;
  g.dg_heads = kMaxArchiveHeads;
  g.dg_sectors = kMaxArchiveSectors;
  g.dg_secbase = 1;
  g.dg_secsize = kSector;
  if (&format == &kCfi) {
    // CFI stores tracks without IDs: their size gives the sectors, their count the cylinders,
    // two sides from 80 tracks on as every PC format of that many has.
    std::uint32_t spt = 0;
    std::uint64_t tracks = 0;
    if (!WalksAsCfi(file, 0, &spt, &tracks)) return refuse("its CFI tracks do not walk");
    g.dg_heads = tracks >= 80 && tracks % 2 == 0 ? 2 : 1;
    g.dg_cylinders = static_cast<dsk_pcyl_t>(tracks / g.dg_heads);
    g.dg_sectors = spt;
  } else {
    std::uint32_t cylinders = 0, heads = 0, spt = 0, size = 0, lowest = 0xFFFF;
    for (std::uint32_t c = 0; c < kMaxArchiveCylinders; ++c) {
      for (std::uint32_t h = 0; h < kMaxArchiveHeads; ++h) {
        dsk_psect_t count = 0;
        DSK_FORMAT* ids = nullptr;
        if (dsk_ptrackids(drive, &g, c, h, &count, &ids) != DSK_ERR_OK || count == 0) {
          std::free(ids);
          continue;
        }
        cylinders = std::max(cylinders, c + 1);
        heads = std::max(heads, h + 1);
        for (dsk_psect_t i = 0; i < count; ++i) {
          spt = std::max<std::uint32_t>(spt, ids[i].fmt_sector);
          lowest = std::min<std::uint32_t>(lowest, ids[i].fmt_sector);
          if (size == 0) size = static_cast<std::uint32_t>(ids[i].fmt_secsize);
        }
        std::free(ids);
      }
    }
    if (cylinders == 0) return refuse("libdsk finds no sectors in it");
    g.dg_cylinders = cylinders;
    g.dg_heads = heads;
    g.dg_secsize = size;
    g.dg_secbase = lowest;
    g.dg_sectors = lowest <= spt ? spt - lowest + 1 : 0;
  }
  std::string holds = "it holds " + Plural(g.dg_cylinders, "cylinder", "cylinders") + ", " +
                      Plural(g.dg_heads, "head", "heads") + ", " +
                      Plural(g.dg_sectors, "sector", "sectors") + " of " +
                      std::to_string(g.dg_secsize) + " bytes per track";
  if (g.dg_secsize != kSector || g.dg_sectors < 1 || g.dg_sectors > kMaxArchiveSectors) {
    return refuse(holds + ": no PC diskette format");
  }
  if (g.dg_secbase != 1) {
    return refuse(holds + ", numbered from " + std::to_string(g.dg_secbase) +
                  ": no PC diskette format (sectors count from 1)");
  }
  const std::uint32_t cylinders = g.dg_cylinders, heads = g.dg_heads, spt = g.dg_sectors;
  const std::uint64_t total = std::uint64_t{cylinders} * heads * spt;
  // The memory file's pages read as zeros until written.
  const std::span<std::uint8_t> status(shared, total);
  const std::span<std::uint8_t> data(shared + kSharedData, total * kSector);
  std::fill(status.begin(), status.end(), static_cast<std::uint8_t>(DiskStatus::Success));
  for (std::uint32_t c = 0; c < cylinders; ++c) {
    for (std::uint32_t h = 0; h < heads; ++h) {
      std::vector<bool> present(spt + 1, false);
      dsk_psect_t count = 0;
      DSK_FORMAT* ids = nullptr;
      err = dsk_ptrackids(drive, &g, c, h, &count, &ids);
      bool known = err == DSK_ERR_OK;
      if (known) {
        for (dsk_psect_t i = 0; i < count; ++i) {
          const DSK_FORMAT& id = ids[i];
          if (id.fmt_secsize != kSector || id.fmt_sector < 1 || id.fmt_sector > spt ||
              id.fmt_cylinder != c || id.fmt_head != h) {
            std::string reason = holds + ", but " + TrackName(c, h) + " has a sector with ID " +
                                 TrackName(id.fmt_cylinder, id.fmt_head) + " sector " +
                                 std::to_string(id.fmt_sector) + " of " +
                                 std::to_string(id.fmt_secsize) +
                                 " bytes: no PC diskette format (mixed track layouts)";
            std::free(ids);
            return refuse(reason);
          }
          present[id.fmt_sector] = true;
        }
        std::free(ids);
      } else if (err != DSK_ERR_NOTIMPL && err != DSK_ERR_NOADDR && err != DSK_ERR_SEEKFAIL) {
        return refuse("libdsk cannot read the sector IDs of " + TrackName(c, h) + " (" +
                      LibdskError(err) + ")");
      }
      for (std::uint32_t s = 1; s <= spt; ++s) {
        std::uint64_t lba = (std::uint64_t{c} * heads + h) * spt + (s - 1);
        if (known && !present[s]) {
          status[lba] = static_cast<std::uint8_t>(DiskStatus::SectorNotFound);
          continue;
        }
        err = dsk_pread(drive, &g, data.data() + lba * kSector, c, h, s);
        switch (err) {
          case DSK_ERR_OK:
            break;
          case DSK_ERR_DATAERR:
            status[lba] = static_cast<std::uint8_t>(DiskStatus::CrcError);
            break;
          case DSK_ERR_NODATA:
          case DSK_ERR_NOADDR:
          case DSK_ERR_SEEKFAIL:
            status[lba] = static_cast<std::uint8_t>(DiskStatus::SectorNotFound);
            std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(lba * kSector), kSector, 0);
            break;
          default:
            return refuse("libdsk cannot read " + TrackName(c, h) + " sector " + std::to_string(s) +
                          " (" + LibdskError(err) + ")");
        }
      }
    }
  }
  std::string driver = dsk_drvname(drive) != nullptr ? dsk_drvname(drive) : format.libdsk_type;
  driver.resize(std::min<std::size_t>(driver.size(), 255));
  std::vector<std::uint8_t> reply{kReplyDiskette, static_cast<std::uint8_t>(cylinders),
                                  static_cast<std::uint8_t>(heads), static_cast<std::uint8_t>(spt),
                                  static_cast<std::uint8_t>(driver.size())};
  reply.insert(reply.end(), driver.begin(), driver.end());
  return reply;
}

// libdsk looks for these configuration files at each open: inside the cell they are missing.
constexpr std::string_view kLibdskConfigurations[] = {"libdskrc", ".libdskrc"};
// Its opens of the container: two to look for a compressed file, one for the driver, and spares;
// and of the temporary file it inflates a compressed TeleDisk file into (made by mkstemp as
// TMPDIR/libdskXXXXXX, then opened again by name).
constexpr std::size_t kContainerDescriptions = 6;
constexpr std::string_view kLibdskScratchPrefix = "libdsk";
constexpr std::size_t kScratchDescriptions = 4;

// `count` descriptions of the file open on `fd`, each with its own offset; false when one cannot
// be opened.
template <std::size_t kCount>
bool Descriptions(int fd, std::array<int, kCount>& out) {
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  for (int& description : out) {
    description = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
    if (description < 0) return false;
  }
  return true;
}

[[noreturn]] void ChildMain(int container_fd, int reply_fd, int shared_fd,
                            std::span<const std::uint8_t> file, const ArchiveFormat& format) {
  // libdsk may crash on a damaged container: then the child dies of the signal, which the parent
  // reports, and nothing of the parent's is cleaned up by the child.
  DefaultFatalSignalsInChild();
  // Whatever libdsk prints goes nowhere: the terminal is the PC's screen.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
  }
  // Mapped before the cell, which lets no file be mapped: the decoder writes the diskette there.
  void* shared = ::mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, shared_fd, 0);
  if (shared == MAP_FAILED) _exit(1);
  // Without HOME libdsk would walk the password database for the user's folder.
  ::setenv("HOME", "/", 1);
  // libdsk opens the container by name: inside the cell each open gets one of these, opened now.
  std::array<int, kContainerDescriptions> container{};
  std::array<int, kScratchDescriptions> scratch{};
  const int scratch_file = ::memfd_create("bootav-libdsk-scratch", MFD_CLOEXEC);
  const int replies[] = {reply_fd};
  if (scratch_file < 0 || !Descriptions(container_fd, container) ||
      !Descriptions(scratch_file, scratch) ||
      !EnterDecoderCell({.replies = replies,
                         .input_name = "/proc/self/fd/" + std::to_string(container_fd),
                         .input_descriptors = container,
                         .scratch_prefix = kLibdskScratchPrefix,
                         .scratch_descriptors = scratch,
                         .missing_names = kLibdskConfigurations,
                         .processor_seconds = kDecodeProcessorSeconds})) {
    _exit(1);
  }
  std::vector<std::uint8_t> reply = DecodeInChild("/proc/self/fd/" + std::to_string(container_fd),
                                                  file, format, static_cast<std::uint8_t*>(shared));
  _exit(WriteStream(reply_fd, reply) ? 0 : 1);
}

// Reads the child's whole reply (at most `limit` bytes) before the deadline; false on a timeout,
// an overlong reply or a read error.
bool ReadReply(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline,
               std::vector<std::uint8_t>& reply, std::string& why) {
  std::array<std::uint8_t, 65536> chunk{};
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      why = "decoding it took longer than " +
            std::to_string(std::chrono::seconds(kDecodeTimeLimit).count()) + " s";
      return false;
    }
    struct pollfd p {
      fd, POLLIN, 0
    };
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      why = std::string("waiting for the decoder: ") + std::strerror(errno);
      return false;
    }
    if (ready == 0) continue;
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::string("reading the decoder's result: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    if (reply.size() + static_cast<std::size_t>(n) > limit) {
      why = "the decoder's result is larger than a diskette";
      return false;
    }
    reply.insert(reply.end(), chunk.begin(), chunk.begin() + n);
  }
}

// ---------------------------------------------------------------------------------------------

// A decoded diskette: its sectors and the status each reads with.
class StoredMedium final : public ImageMedium {
 public:
  // The status bytes and the sectors lie in `mapping` of the sealed memory file `file`.
  StoredMedium(std::string name, Geometry geometry, std::unique_ptr<Mapping> mapping, Fd file)
      : name_(std::move(name)),
        geometry_(geometry),
        mapping_(std::move(mapping)),
        file_(std::move(file)),
        status_(mapping_->bytes(), geometry.total()),
        data_(mapping_->bytes() + kSharedData, geometry.total() * kSector) {}

  std::uint64_t data_bytes() const override { return status_.size() * kSector; }
  std::optional<Geometry> container_geometry() const override { return geometry_; }
  std::string container_name() const override { return name_; }
  bool decoded_whole() const override { return true; }
  SealedSectors sealed_sectors() const override {
    return {file_.get(), kSharedBytes, kSharedData, 0};
  }

  // Like the diskette controller, the transfer stops at the first sector that fails; a sector
  // with a CRC error still has its data in the buffer.
  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      auto status = static_cast<DiskStatus>(status_[lba + i]);
      if (status == DiskStatus::SectorNotFound) return status;
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>((lba + i) * kSector), kSector,
                  out.begin() + static_cast<std::ptrdiff_t>(i * kSector));
      if (status != DiskStatus::Success) return status;
    }
    return DiskStatus::Success;
  }

  // An archive's master is never rewritten: --fda-out puts an overlay in front for repairs.
  DiskStatus Write(std::uint64_t, std::uint32_t, std::span<const std::uint8_t>) override {
    return DiskStatus::WriteProtected;
  }

 private:
  std::string name_;
  Geometry geometry_;
  std::unique_ptr<Mapping> mapping_;
  Fd file_;
  std::span<const std::uint8_t> status_;
  std::span<const std::uint8_t> data_;
};

}  // namespace

const ArchiveFormat* RecogniseArchive(std::span<const std::uint8_t> file) {
  if (StartsWith(file, "IMD ")) return &kImageDisk;
  if ((StartsWith(file, "TD") || StartsWith(file, "td")) && file.size() >= kTeleHeaderSize &&
      TeleCrc(file.first(kTeleHeaderCrcAt)) == Get16(file, kTeleHeaderCrcAt)) {
    return &kTeleDisk;
  }
  if (StartsWith(file, "CQ\x14") && file.size() >= kCopyQmHeaderSize) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < kCopyQmHeaderSize; ++i)
      sum = static_cast<std::uint8_t>(sum + file[i]);
    if (sum == 0) return &kCopyQm;
  }
  if (StartsWith(file, kLdbsMagic) && HasBytes(file, kLdbsMagic.size(), kLdbsDiskType)) {
    return &kLdbs;
  }
  if (file.size() <= kMaxArchiveBytes && WalksAsCfi(file)) return &kCfi;
  return nullptr;
}

namespace {

// An ImageDisk file of the common shape, read in this process into the same sealed memory as a
// child's decoding would fill (so that it is kept and handed over alike); null to leave the file
// to libdsk, which then refuses it or serves it as it always has.
std::unique_ptr<ImageMedium> ReadImageDiskHere(std::span<const std::uint8_t> bytes,
                                               const ArchiveFormat& format) {
  static_assert(kImdMaxCylinders == kMaxArchiveCylinders && kImdMaxHeads == kMaxArchiveHeads &&
                kImdMaxSectors == kMaxArchiveSectors);
  if (&format != &kImageDisk || bytes.size() > kMaxArchiveBytes) return nullptr;
  Fd shared(::memfd_create("bootav-decoded", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!shared.valid() || ::ftruncate(shared.get(), static_cast<off_t>(kSharedBytes)) != 0) {
    return nullptr;
  }
  std::optional<Geometry> geometry;
  {
    Mapping writable(
        ::mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, shared.get(), 0),
        kSharedBytes);
    if (!writable.valid()) return nullptr;
    geometry = ReadImageDisk(bytes, {writable.bytes(), kMaxArchiveSectorCount},
                             {writable.bytes() + kSharedData, kMaxArchiveSectorCount * kSector});
  }
  if (!geometry) return nullptr;
  auto mapping = SealedReadOnly(shared.get());
  if (!mapping->valid()) return nullptr;
  // Named as libdsk's decoding is: reports and screens show the same container either way.
  return std::make_unique<StoredMedium>(
      std::string(format.name) + " (libdsk " + format.libdsk_type + ")", *geometry,
      std::move(mapping), std::move(shared));
}

}  // namespace

std::unique_ptr<ImageMedium> DecodeArchive(const std::string& path,
                                           std::span<const std::uint8_t> bytes,
                                           const ArchiveFormat& format, HostError& host_error) {
  if (auto medium = ReadImageDiskHere(bytes, format)) return medium;
  return DecodeArchiveWithLibdsk(path, bytes, format, host_error);
}

std::unique_ptr<ImageMedium> DecodeArchiveWithLibdsk(const std::string& path,
                                                     std::span<const std::uint8_t> bytes,
                                                     const ArchiveFormat& format,
                                                     HostError& host_error) {
  const std::string what =
      path + ": " + std::string(format.name) + " (libdsk " + format.libdsk_type + ")";
  std::string error;
  auto refused = [&]() -> std::unique_ptr<ImageMedium> {
    host_error = CannotOpen(error);
    return nullptr;
  };
  if (bytes.size() > kMaxArchiveBytes) {
    error = what + " of " + std::to_string(bytes.size()) + " bytes is larger than any diskette's";
    return refused();
  }
  // libdsk opens files by name, read-write, and reads them again later: it gets a private copy,
  // so that neither the master nor a file swapped in under its name is what it reads.
  Fd copy(::memfd_create("bootav-archive", MFD_CLOEXEC));
  if (!copy.valid() || !WriteStream(copy.get(), bytes)) {
    error = what + ": cannot make a working copy: " + std::strerror(errno);
    return refused();
  }
  Fd shared(::memfd_create("bootav-decoded", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!shared.valid() || ::ftruncate(shared.get(), static_cast<off_t>(kSharedBytes)) != 0) {
    error = what + ": cannot make memory for the decoder: " + std::strerror(errno);
    return refused();
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = what + ": " + std::strerror(errno);
    return refused();
  }
  Fd reply_in(pipe_fds[0]);
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[1]);
    error = what + ": cannot start the decoder: " + std::strerror(errno);
    return refused();
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    ChildMain(copy.get(), pipe_fds[1], shared.get(), bytes, format);
  }
  ::close(pipe_fds[1]);

  std::vector<std::uint8_t> reply;
  std::string why;
  constexpr std::size_t kMaxReply = 5 + 255 + kMaxReason;
  bool complete = ReadReply(reply_in.get(), kMaxReply,
                            std::chrono::steady_clock::now() + kDecodeTimeLimit, reply, why);
  if (!complete) ::kill(child, SIGKILL);
  int wait_status = 0;
  while (::waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (!complete) {
    error = what + ": " + why;
    return refused();
  }
  if (reply.empty() ||
      (reply[0] == kReplyDiskette && !(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))) {
    error = what + ": libdsk failed while decoding it" +
            (WIFSIGNALED(wait_status) ? std::string(" (") + strsignal(WTERMSIG(wait_status)) + ")"
                                      : std::string()) +
            "; the file may be damaged";
    return refused();
  }
  if (reply[0] == kReplyRefused) {
    error = what + ": " + std::string(reply.begin() + 1, reply.end());
    return refused();
  }
  // The child is our own code, but its reply is checked like any other input.
  if (reply.size() < 5 || reply.size() < std::size_t{5} + reply[4]) {
    error = what + ": the decoder's result is cut short";
    return refused();
  }
  Geometry geometry{reply[1], reply[2], reply[3]};
  std::size_t at = std::size_t{5} + reply[4];
  if (geometry.cylinders < 1 || geometry.cylinders > kMaxArchiveCylinders || geometry.heads < 1 ||
      geometry.heads > kMaxArchiveHeads || geometry.sectors < 1 ||
      geometry.sectors > kMaxArchiveSectors || reply.size() != at) {
    error = what + ": the decoder's result does not match its geometry";
    return refused();
  }
  auto mapping = SealedReadOnly(shared.get());
  if (!mapping->valid()) {
    error = what + ": the decoder's result cannot be kept: " + std::strerror(errno);
    return refused();
  }
  return std::make_unique<StoredMedium>(
      std::string(format.name) + " (libdsk " + format.libdsk_type + ")", geometry,
      std::move(mapping), std::move(shared));
}

namespace {

// Writes `data` (whole sectors in LBA order of `geometry`) as a `format` container to `path`,
// which must exist (it is truncated). False with one line in `error` on failure.
bool WriteArchive(const std::string& path, const ArchiveFormat& format, const Geometry& geometry,
                  std::span<const std::uint8_t> data, std::string& error) {
  if (geometry.cylinders < 1 || geometry.cylinders > kMaxArchiveCylinders || geometry.heads < 1 ||
      geometry.heads > kMaxArchiveHeads || geometry.sectors < 1 ||
      geometry.sectors > kMaxArchiveSectors || data.size() != geometry.total() * kSector) {
    error = "a " + std::string(format.name) + " file holds diskettes of up to " +
            std::to_string(kMaxArchiveCylinders) + " cylinders, 2 heads and 63 sectors per track";
    return false;
  }
  DSK_GEOMETRY g{};
  g.dg_sidedness = SIDES_ALT;
  g.dg_cylinders = geometry.cylinders;
  g.dg_heads = geometry.heads;
  g.dg_sectors = geometry.sectors;
  g.dg_secbase = 1;
  g.dg_secsize = kSector;
  // The data rate and gaps a PC controller formats each size with.
  g.dg_datarate = geometry.sectors >= 36     ? RATE_ED
                  : geometry.sectors >= 15   ? RATE_HD
                  : geometry.cylinders >= 80 ? RATE_SD
                                             : RATE_DD;
  g.dg_rwgap = geometry.sectors >= 15 ? 0x1B : 0x2A;
  g.dg_fmtgap = geometry.sectors >= 15 ? 0x54 : 0x50;
  g.dg_fm = RECMODE_MFM;
  dsk_reportfunc_set(Silent, SilentEnd);
  DSK_PDRIVER drive = nullptr;
  dsk_err_t err = dsk_creat(&drive, path.c_str(), format.libdsk_type, nullptr);
  if (err != DSK_ERR_OK) {
    error =
        "libdsk cannot create a " + std::string(format.name) + " file (" + LibdskError(err) + ")";
    return false;
  }
  for (std::uint32_t c = 0; c < geometry.cylinders && err == DSK_ERR_OK; ++c) {
    for (std::uint32_t h = 0; h < geometry.heads && err == DSK_ERR_OK; ++h) {
      err = dsk_apform(drive, &g, c, h, 0xF6);
      for (std::uint32_t s = 1; s <= geometry.sectors && err == DSK_ERR_OK; ++s) {
        std::uint64_t lba = (std::uint64_t{c} * geometry.heads + h) * geometry.sectors + (s - 1);
        err = dsk_pwrite(drive, &g, data.data() + lba * kSector, c, h, s);
      }
    }
  }
  dsk_err_t closed = dsk_close(&drive);
  if (err == DSK_ERR_OK) err = closed;
  if (err != DSK_ERR_OK) {
    error =
        "libdsk cannot write the " + std::string(format.name) + " file (" + LibdskError(err) + ")";
    return false;
  }
  return true;
}

// The rows of the format table: a container is read whole (it is at most a few MiB) and recognised
// from its content, whatever the file is called.
bool ReadContainer(const HostFile& file, std::vector<std::uint8_t>& bytes) {
  if (file.block_device() || file.size() > kMaxArchiveBytes) return false;
  bytes.resize(file.size());
  return file.ReadAt(0, bytes);
}

template <const ArchiveFormat& kFormat>
bool Claims(const ProbeInput& input) {
  if (input.block_device) return false;
  if (&kFormat != &kCfi) {
    // The header is in the first sector; a file too large for a diskette is refused at opening.
    return RecogniseArchive(input.head) == &kFormat;
  }
  // CFI has no header: the blocks of its first track that lie in the first sector decide whether
  // the track is worth reading (a boot sector's jump and name fail at once), and the first track
  // whether the whole file is.
  if (input.size > kMaxArchiveBytes || input.size < 4 || input.head.size() < 4) return false;
  std::span<const std::uint8_t> first = input.head;
  const std::size_t stored = Get16(first, 0);
  for (std::size_t at = 2, decoded = 0;
       at + 2 <= std::min<std::size_t>(first.size(), 2 + stored);) {
    const std::uint16_t word = Get16(first, at);
    const std::size_t count = word & ~kCfiRunFlag;
    at += 2 + ((word & kCfiRunFlag) ? 1 : count);
    decoded += count;
    if (count == 0 || at > 2 + stored || decoded > kMaxArchiveSectors * kSector) return false;
  }
  std::vector<std::uint8_t> start(std::min<std::uint64_t>(input.size, 2 + stored));
  if (!input.ReadAt(0, start) || !WalksAsCfi(start, 1)) return false;
  std::vector<std::uint8_t> bytes(input.size);
  return input.ReadAt(0, bytes) && RecogniseArchive(bytes) == &kCfi;
}

template <const ArchiveFormat& kFormat>
std::unique_ptr<ImageMedium> OpenContainer(const ImageFormat&, std::unique_ptr<HostFile> file,
                                           std::span<const std::uint8_t>, HostError& error) {
  std::vector<std::uint8_t> bytes;
  if (file->size() > kMaxArchiveBytes) {
    error = CannotOpen(file->path() + ": " + std::string(kFormat.name) + " (libdsk " +
                       kFormat.libdsk_type + ") of " + std::to_string(file->size()) +
                       " bytes is larger than any diskette's");
    return nullptr;
  }
  if (!ReadContainer(*file, bytes)) {
    error =
        CannotOpen(file->path() + ": " +
                   (errno == 0 ? "the file got shorter while it was read" : std::strerror(errno)));
    return nullptr;
  }
  return DecodeArchive(file->path(), bytes, kFormat, error);
}

// A diskette, unless it is larger than any: then the programs refuse it.
void HoldsDisketteContainer(const ProbeInput& input, ImageProbe& result) {
  if (input.size > kMaxArchiveBytes) {
    HoldsRefused(input, result);
  } else {
    result.medium = ProbedMedium::Diskette;
  }
}

template <const ArchiveFormat& kFormat>
bool WriteContainer(const ImageFormat&, DiskImage& image, int fd, const std::string& name,
                    std::uint64_t& bad_sectors, std::string& error) {
  const std::uint64_t total = image.sector_count();
  if (image.kind() != MediaKind::Diskette || total != image.geometry().total()) {
    error = std::string(kFormat.name) + " files hold whole diskettes only";
    return false;
  }
  std::vector<std::uint8_t> data(total * kSector);
  ReadWholeDrive(image, bad_sectors, [&](std::uint64_t lba, std::span<const std::uint8_t> piece) {
    std::copy(piece.begin(), piece.end(),
              data.begin() + static_cast<std::ptrdiff_t>(lba * kSector));
    return true;
  });
  // libdsk writes by name: the name must still be the file made for the copy when it is done.
  struct stat made {
  }, now{};
  if (!WriteArchive(name, kFormat, image.geometry(), data, error)) return false;
  if (::fstat(fd, &made) != 0 || ::stat(name.c_str(), &now) != 0 || made.st_dev != now.st_dev ||
      made.st_ino != now.st_ino) {
    error = "the temporary file was replaced while it was written";
    return false;
  }
  return true;
}

constexpr std::string_view kImageDiskSuffixes[] = {".imd"};
constexpr std::string_view kTeleDiskSuffixes[] = {".td0"};
constexpr std::string_view kCopyQmSuffixes[] = {".cqm", ".qm"};
constexpr std::string_view kLdbsSuffixes[] = {".ldbs"};
constexpr std::string_view kCfiSuffixes[] = {".cfi"};

// A row of the table for a libdsk container.
template <const ArchiveFormat& kFormat>
constexpr ImageFormat ContainerRow(std::string_view name, std::string_view word,
                                   std::string_view report_kind,
                                   std::span<const std::string_view> suffixes) {
  return {.name = name,
          .word = word,
          .report_kind = report_kind,
          .suffixes = suffixes,
          .min_bytes = 0,
          .probe = Claims<kFormat>,
          .holds = HoldsDisketteContainer,
          .open = OpenContainer<kFormat>,
          .write = WriteContainer<kFormat>,
          .container = &kFormat};
}

}  // namespace

extern const ImageFormat kImageDiskFormat{
    ContainerRow<kImageDisk>("ImageDisk image", "imd", "imagedisk", kImageDiskSuffixes)};
extern const ImageFormat kTeleDiskFormat{
    ContainerRow<kTeleDisk>("TeleDisk image", "teledisk", "teledisk", kTeleDiskSuffixes)};
extern const ImageFormat kCopyQmFormat{
    ContainerRow<kCopyQm>("CopyQM image", "copyqm", "copyqm", kCopyQmSuffixes)};
extern const ImageFormat kLdbsFormat{
    ContainerRow<kLdbs>("LDBS image", "ldbs", "ldbs", kLdbsSuffixes)};
extern const ImageFormat kCfiFormat{ContainerRow<kCfi>("CFI image", "cfi", "cfi", kCfiSuffixes)};

}  // namespace pc::host
