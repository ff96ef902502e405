// gzip-compressed raw images through zlib, inflated as the drive reads them: only as far as the
// farthest byte read, with restart points on the way (zlib's zran: every few MiB the window of
// the 32 KiB before it), so that a read far back starts from the point before it rather than from
// the start, and no temporary file is ever made. What holds a diskette container, or inflates to
// a diskette, is inflated whole into memory (at most 16 MiB, the containers' own bound). Clean
// copies are compressed the same way.
#include <libdeflate.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "platform/host/media/decoded_media.h"
#include "platform/host/media/host_file.h"
#include "platform/host/media/image_archive.h"
#include "platform/host/media/image_overlay.h"

namespace pc::host {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// A gzip member starts with 1Fh 8Bh and method 8 (deflate), the only one defined; it ends with
// the CRC-32 of its data and their size modulo 2^32 (ISIZE), little-endian dwords.
constexpr std::uint8_t kGzipId1 = 0x1F, kGzipId2 = 0x8B, kGzipDeflate = 8;
constexpr std::size_t kGzipTrailerSize = 8;
constexpr std::size_t kGzipSizeAt = 4;  // in the trailer
// zlib's window size, plus 16 for a gzip wrapper (header and CRC-32 checked) rather than zlib's;
// negative for raw deflate data, as a restart point resumes them.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kRawWindowBits = -15;
constexpr std::size_t kWindow = 32 * 1024;
// deflate's densest code is a 258-byte match in two bits: no data inflate to more than this many
// times their compressed size.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

// Restart points: the first every MiB; when there are this many, every other one goes and the
// spacing doubles, so that the index stays within 8 MiB of windows however large the disk.
constexpr std::uint64_t kFirstSpacing = std::uint64_t{1} << 20;
constexpr std::size_t kMaxPoints = 256;

// Inflating, all told, is bounded as a container's decoding is (image_libdsk.cpp): a gzip image
// that needs more than this to reach a sector is taken to be a bomb, and the sectors past where it
// got read as CRC errors.
constexpr auto kInflateTimeLimit = std::chrono::seconds(10);
constexpr auto kInflateProcessorLimit = std::chrono::seconds(4);

std::chrono::nanoseconds ProcessorTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The gzip data of a file, inflated from wherever a read wants them: one zlib stream (the cursor)
// moved forward, or restarted from the nearest restart point at or before the read.
class GzipStream {
 public:
  // `input` must outlive the stream (its read reaches the file).
  explicit GzipStream(ProbeInput input) : input_(std::move(input)), in_(kChunk) {
    started_ = inflateInit2(&z_, kGzipWindowBits) == Z_OK;
    if (!started_) Stop(State::Damaged, "zlib cannot start");
  }
  ~GzipStream() {
    if (started_) inflateEnd(&z_);
  }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Inflates into `out` the data from `offset` on; how many bytes it got. Fewer than asked: the
  // data end there (ended()), or why() says what stopped it (damage, time).
  std::size_t ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) {
    if (!MoveTo(offset)) return 0;
    std::size_t done = 0;
    while (done < out.size()) {
      const std::size_t n = Produce(out.subspan(done));
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  // Inflates and drops the data from where the last read stopped up to `until` (or their end);
  // how far they go.
  std::uint64_t SkipTo(std::uint64_t until) {
    Advance(until);
    return out_;
  }

  // Whether inflating has reached the end of the data (their size is end()).
  bool ended() const { return end_known_; }
  std::uint64_t end() const { return end_; }
  // Why the data stop short of where a read wanted them (damaged, out of time); empty otherwise.
  const std::string& why() const { return why_; }
  // Whether a second gzip member has begun in what was inflated.
  bool several_members() const { return several_members_; }
  // Where the data stopped being readable (damage, time), when why() says so.
  std::uint64_t damaged_at() const { return damaged_at_; }

 private:
  enum class State { Going, Ended, Damaged };

  struct Point {
    std::uint64_t out = 0;  // the data's offset
    std::uint64_t in = 0;   // the file's offset of the first whole byte of the block
    int bits = 0;           // bits of the byte before it that belong to the block
    std::vector<std::uint8_t> window;
  };

  void Stop(State state, std::string why) {
    state_ = state;
    if (state == State::Ended) {
      end_known_ = true;
      end_ = out_;
    } else if (why_.empty()) {
      why_ = std::move(why);
      damaged_at_ = std::min(damaged_at_, out_);
    }
  }

  // The file's offset of the first byte zlib has not taken.
  std::uint64_t Consumed() const { return in_offset_ - z_.avail_in; }

  // Gives zlib more of the file when it has taken all it had; false at the end of the file or on
  // a read error (then damaged).
  bool Refill() {
    if (z_.avail_in > 0) return true;
    const std::uint64_t left = input_.size > in_offset_ ? input_.size - in_offset_ : 0;
    if (left == 0) return false;
    const std::size_t n =
        input_.ReadUpTo(in_offset_, std::span(in_).first(std::min<std::uint64_t>(left, kChunk)));
    if (n == 0) {
      Stop(State::Damaged,
           errno == 0 ? "the file got shorter while it was read" : std::strerror(errno));
      return false;
    }
    in_offset_ += n;
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(n);
    return true;
  }

  // Puts the cursor where `offset` can be read by going forward: where it is, or the restart
  // point before `offset` when that is nearer (or the cursor is past it), or the start.
  bool MoveTo(std::uint64_t offset) {
    if (!started_ || offset >= damaged_at_ || (end_known_ && offset >= end_)) return false;
    auto after = std::upper_bound(points_.begin(), points_.end(), offset,
                                  [](std::uint64_t at, const Point& p) { return at < p.out; });
    const Point* best = after == points_.begin() ? nullptr : &*(after - 1);
    const bool cursor_usable = state_ == State::Going && out_ <= offset;
    if (!cursor_usable || (best != nullptr && best->out > out_)) Restart(best);
    Advance(offset);
    return out_ == offset;
  }

  // Inflates and drops the data up to `until`, or their end.
  void Advance(std::uint64_t until) {
    std::vector<std::uint8_t> scratch;
    while (state_ == State::Going && out_ < until) {
      if (scratch.empty()) scratch.resize(kChunk);
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, until - out_));
      if (Produce(std::span(scratch).first(want)) == 0) break;
    }
  }

  void Restart(const Point* point) {
    state_ = State::Going;
    member_ended_ = false;
    trailer_left_ = 0;
    pending_ = false;
    z_.avail_in = 0;
    window_fill_ = 0;
    window_at_ = 0;
    if (point == nullptr) {
      inflateReset2(&z_, kGzipWindowBits);
      raw_ = false;
      in_offset_ = 0;
      out_ = 0;
      return;
    }
    inflateReset2(&z_, kRawWindowBits);
    raw_ = true;
    in_offset_ = point->in;
    out_ = point->out;
    if (point->bits > 0) {
      std::array<std::uint8_t, 1> byte{};
      if (!input_.ReadAt(point->in - 1, byte)) {
        Stop(State::Damaged, "the file got shorter while it was read");
        return;
      }
      inflatePrime(&z_, point->bits, byte[0] >> (8 - point->bits));
    }
    inflateSetDictionary(&z_, point->window.data(), static_cast<uInt>(point->window.size()));
    Keep(point->window);
  }

  // The last 32 KiB inflated, for the next restart point.
  void Keep(std::span<const std::uint8_t> data) {
    if (data.size() >= kWindow) data = data.last(kWindow);
    const std::size_t to_end = std::min(data.size(), kWindow - window_at_);
    std::copy_n(data.begin(), to_end, window_.begin() + static_cast<std::ptrdiff_t>(window_at_));
    std::copy(data.begin() + static_cast<std::ptrdiff_t>(to_end), data.end(), window_.begin());
    window_at_ = (window_at_ + data.size()) % kWindow;
    window_fill_ = std::min(kWindow, window_fill_ + data.size());
  }

  std::vector<std::uint8_t> Window() const {
    std::vector<std::uint8_t> w(window_fill_);
    const std::size_t from = (window_at_ + kWindow - window_fill_) % kWindow;
    for (std::size_t i = 0; i < window_fill_; ++i) w[i] = window_[(from + i) % kWindow];
    return w;
  }

  void MaybeAddPoint() {
    // At a block boundary (or right after a member's header), not in the last block, on new
    // ground and far enough past the last point.
    if ((z_.data_type & 128) == 0 || (z_.data_type & 64) != 0) return;
    if (out_ < frontier_ || (!points_.empty() && out_ < points_.back().out + spacing_)) return;
    if (points_.size() == kMaxPoints) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = std::move(points_[i]);
      points_.resize(kept);
      spacing_ *= 2;
      if (out_ < points_.back().out + spacing_) return;
    }
    points_.push_back({out_, Consumed(), z_.data_type & 7, Window()});
  }

  // Inflating on new ground is bounded in time; false (and stopped) once it is spent.
  bool WithinTime() {
    if (spent_ <= kInflateTimeLimit && processor_spent_ <= kInflateProcessorLimit) return true;
    Stop(State::Damaged, "inflating it took longer than " +
                             std::to_string(kInflateTimeLimit.count()) + " s (or " +
                             std::to_string(kInflateProcessorLimit.count()) +
                             " s of processor time) by byte " + std::to_string(out_));
    return false;
  }

  // Inflates some of the data into `out`, as zlib gives them; 0 when the data end or stop.
  std::size_t Produce(std::span<std::uint8_t> out) {
    while (state_ == State::Going) {
      if (trailer_left_ > 0) {
        // The CRC and size after a member resumed from a restart point (not checked: the start of
        // the member was never inflated here).
        if (!Refill()) {
          if (state_ == State::Going)
            Stop(State::Damaged, "the gzip data end too early; the file is cut short");
          break;
        }
        const auto n = static_cast<uInt>(std::min<std::size_t>(trailer_left_, z_.avail_in));
        z_.next_in += n;
        z_.avail_in -= n;
        trailer_left_ -= n;
        continue;
      }
      if (member_ended_) {
        // gzip pads with zeros after the last member, or starts another.
        if (!Refill()) {
          if (state_ == State::Going) Stop(State::Ended, {});
          break;
        }
        if (z_.next_in[0] == 0) {
          ++z_.next_in;
          --z_.avail_in;
          continue;
        }
        if (z_.next_in[0] != kGzipId1 || (z_.avail_in >= 2 && z_.next_in[1] != kGzipId2)) {
          Stop(State::Damaged, "there are bytes after the gzip data that are no gzip member");
          break;
        }
        inflateReset2(&z_, kGzipWindowBits);
        raw_ = false;
        member_ended_ = false;
        several_members_ = true;
      }
      if (!pending_ && !Refill()) {
        if (state_ == State::Going)
          Stop(State::Damaged, "the gzip data end too early; the file is cut short");
        break;
      }
      const bool new_ground = out_ >= frontier_;
      if (new_ground && !WithinTime()) break;
      const auto wall = std::chrono::steady_clock::now();
      const auto processor = ProcessorTime();
      z_.next_out = out.data();
      z_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), kChunk));
      const uInt asked = z_.avail_out;
      const int result = inflate(&z_, Z_BLOCK);
      const std::size_t produced = asked - z_.avail_out;
      Keep(out.first(produced));
      if (new_ground) {
        spent_ += std::chrono::steady_clock::now() - wall;
        processor_spent_ += ProcessorTime() - processor;
      }
      if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
        Stop(State::Damaged, std::string("the gzip data are damaged (") +
                                 (z_.msg != nullptr ? z_.msg : "zlib") + ")");
        break;
      }
      pending_ = z_.avail_out == 0;
      out_ += produced;
      if (result == Z_STREAM_END) {
        member_ended_ = true;
        pending_ = false;
        if (raw_) trailer_left_ = kGzipTrailerSize;
      } else {
        MaybeAddPoint();
      }
      frontier_ = std::max(frontier_, out_);
      if (produced > 0) return produced;
    }
    return 0;
  }

  ProbeInput input_;
  z_stream z_{};
  bool started_ = false;
  std::vector<std::uint8_t> in_;
  std::uint64_t in_offset_ = 0;
  std::uint64_t out_ = 0;
  bool raw_ = false;           // resumed from a restart point: raw deflate data to its member's end
  bool member_ended_ = false;  // a member's data ended: padding or another member follows
  std::size_t trailer_left_ = 0;
  bool pending_ = false;  // zlib has output left from when the buffer filled up
  bool several_members_ = false;
  State state_ = State::Going;
  std::uint64_t frontier_ = 0;
  bool end_known_ = false;
  std::uint64_t end_ = 0;
  std::uint64_t damaged_at_ = UINT64_MAX;
  std::string why_;
  std::vector<Point> points_;
  std::uint64_t spacing_ = kFirstSpacing;
  std::array<std::uint8_t, kWindow> window_{};
  std::size_t window_fill_ = 0;
  std::size_t window_at_ = 0;
  std::chrono::nanoseconds spent_{0};
  std::chrono::nanoseconds processor_spent_{0};
};

bool IsGzip(const ProbeInput& input) {
  return !input.block_device && input.head[0] == kGzipId1 && input.head[1] == kGzipId2 &&
         input.head[2] == kGzipDeflate;
}

// gzip's header flags: a CRC-16 of the header follows it, which zlib checks and libdeflate skips.
constexpr std::uint8_t kGzipHeaderCrc = 0x02;
constexpr std::size_t kGzipFlagsAt = 3;

// A gzip file of one member with no header CRC, maybe zeros after it, whose data inflate to the
// size its trailer gives, at most `limit` bytes: inflated whole with libdeflate, which inflates a
// diskette's runs of one byte ten times as fast as zlib. False for anything else (zlib then
// inflates it, and tells what is wrong), `out` undefined.
bool InflateQuickly(const ProbeInput& input, std::uint64_t limit, std::vector<std::uint8_t>& out) {
  // A stored member is barely larger than its data.
  if (input.block_device || input.size < kGzipFlagsAt + 1 + kGzipTrailerSize ||
      input.size > limit + limit / 64 + 1024) {
    return false;
  }
  std::vector<std::uint8_t> file(input.size);
  if (!input.ReadAt(0, file) || (file[kGzipFlagsAt] & kGzipHeaderCrc) != 0) return false;
  const std::uint32_t size = Get32(file, file.size() - kGzipTrailerSize + kGzipSizeAt);
  if (size > limit) return false;
  out.resize(size);
  struct Decompressor {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Decompressor() {
      if (d != nullptr) libdeflate_free_decompressor(d);
    }
  } decompressor;
  std::size_t used = 0, produced = 0;
  if (decompressor.d == nullptr ||
      libdeflate_gzip_decompress_ex(decompressor.d, file.data(), file.size(), out.data(),
                                    out.size(), &used, &produced) != LIBDEFLATE_SUCCESS ||
      produced != size) {
    return false;
  }
  return std::all_of(file.begin() + static_cast<std::ptrdiff_t>(used), file.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// The data's first 16 MiB and one byte more (what a diskette container may have, and the first
// byte past it); all of them when there are fewer. False (with stream.why()) when they cannot be
// inflated.
bool InflateHead(GzipStream& stream, std::vector<std::uint8_t>& head) {
  head.resize(kMaxArchiveBytes + 1);
  head.resize(stream.ReadAt(0, head));
  return head.size() > kMaxArchiveBytes || stream.ended();
}

// The data of `input` when they end within the first 16 MiB: inflated once for the probe and the
// opens that follow while the media are kept (decoded_media.h), else null.
std::shared_ptr<const std::vector<std::uint8_t>> InflatedWhole(const ProbeInput& input) {
  if (input.file == nullptr) return nullptr;
  if (auto kept = KeptBytes(*input.file)) return kept;
  auto whole = std::make_shared<std::vector<std::uint8_t>>();
  if (!InflateQuickly(input, kMaxArchiveBytes, *whole)) return nullptr;
  KeepBytes(*input.file, whole);
  return whole;
}

// As the programs serve it: a diskette container inside is the container, else raw sectors. What
// lies past the most a container may have is not inflated here.
void HoldsGzip(const ProbeInput& input, ImageProbe& result) {
  // The kept bytes are looked at where they are: a copy of a diskette's costs as much as its
  // inflation.
  std::shared_ptr<const std::vector<std::uint8_t>> whole = InflatedWhole(input);
  if (!whole) {
    auto head = std::make_shared<std::vector<std::uint8_t>>();
    GzipStream stream(input);
    if (!InflateHead(stream, *head)) {
      result.reason = "a gzip file that cannot be decompressed";
      return;
    }
    whole = std::move(head);
  }
  const std::span<const std::uint8_t> inner(*whole);
  const bool larger = inner.size() > kMaxArchiveBytes;
  if (!larger && RecogniseArchive(inner) != nullptr) {
    result.medium = ProbedMedium::Diskette;
    return;
  }
  HoldsRawSectors(inner.first(std::min<std::size_t>(inner.size(), kSectorSize)),
                  larger ? kMaxArchiveBytes : inner.size(), larger, result);
}

// Raw sectors, write-protected, since writing to them would change nothing the user keeps. A read
// that the data do not reach (damaged, or cut short of what the trailer gave) fails as a CRC
// error, with one line on why.
class GzipSectors final : public ImageMedium {
 public:
  // A gzip image that inflated whole into `data` (shared with what the probe kept).
  GzipSectors(std::string what, std::shared_ptr<const std::vector<std::uint8_t>> data)
      : what_(std::move(what)), bytes_(data->size()), data_(std::move(data)) {}
  // One inflated as it is read, of `bytes`.
  GzipSectors(std::string what, std::unique_ptr<HostFile> file, std::unique_ptr<GzipStream> stream,
              std::uint64_t bytes)
      : what_(std::move(what)), bytes_(bytes), file_(std::move(file)), stream_(std::move(stream)) {}

  std::uint64_t data_bytes() const override { return bytes_; }
  // Whole in memory: nothing of the file is read again.
  bool decoded_whole() const override { return stream_ == nullptr; }

  DiskStatus Read(std::uint64_t lba, std::uint32_t count, std::span<std::uint8_t> out) override {
    out = out.first(std::size_t{count} * kSectorSize);
    const std::uint64_t offset = lba * kSectorSize;
    if (stream_ == nullptr) {
      std::copy_n(data_->begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
      return DiskStatus::Success;
    }
    const std::size_t got = stream_->ReadAt(offset, out);
    if (got == out.size()) return DiskStatus::Success;
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(got), out.end(), 0);
    if (!noted_) {
      noted_ = true;
      const std::uint64_t from = stream_->ended() ? stream_->end() : stream_->damaged_at();
      note_ = what_ + ": " +
              (stream_->ended()
                   ? "its gzip data end at byte " + std::to_string(stream_->end()) +
                         ", before the " + std::to_string(bytes_) + " bytes its gzip trailer gives"
                   : stream_->why()) +
              "; the sectors from " + std::to_string(from / kSectorSize) +
              " on read as CRC errors (10h)";
    }
    return DiskStatus::CrcError;
  }

  DiskStatus Write(std::uint64_t, std::uint32_t, std::span<const std::uint8_t>) override {
    return DiskStatus::WriteProtected;
  }

  std::string TakeNote() override { return std::exchange(note_, {}); }

 private:
  std::string what_;  // "PATH: gzip (zlib)"
  std::uint64_t bytes_;
  std::shared_ptr<const std::vector<std::uint8_t>> data_;
  std::unique_ptr<HostFile> file_;
  std::unique_ptr<GzipStream> stream_;
  bool noted_ = false;
  std::string note_;
};

// The most a gzip image may inflate to: more than any disk a program here is pointed at.
constexpr std::uint64_t kMaxInflatedBytes = std::uint64_t{1} << 40;
// Without a partition table or a boot sector the drive takes 16 heads and 63 sectors a track, and
// the BIOS reaches 1024 cylinders of them: a gzip image that inflates to more than that and
// starts with neither is taken for a bomb.
constexpr std::uint64_t kMaxPlainDiskBytes = std::uint64_t{1024} * 16 * 63 * kSectorSize;

// The size the gzip trailer gives, when it can be taken for the size of the data: `head_bytes`
// are known to be there. A trailer gives the last member's size modulo 2^32: it is the whole when
// it is more than the head and no size 4 GiB larger fits in the compressed bytes (a file padded,
// of several members, or of 4 GiB and more has to be inflated whole to be measured). Several
// members are only seen when a second begins in the head: a file whose first member alone is
// over 16 MiB and smaller than its last is taken at the last one's size (gzip and pigz make one
// member; a concatenation of .gz files is what makes several).
std::optional<std::uint64_t> TrailerSize(const HostFile& file, std::uint64_t head_bytes) {
  std::array<std::uint8_t, kGzipTrailerSize> trailer{};
  if (file.size() < trailer.size() || !file.ReadAt(file.size() - trailer.size(), trailer)) {
    return std::nullopt;
  }
  const std::uint64_t claimed = Get32(trailer, kGzipSizeAt);
  const std::uint64_t most =
      file.size() > UINT64_MAX / kMaxDeflateRatio ? UINT64_MAX : file.size() * kMaxDeflateRatio;
  if (claimed < head_bytes || claimed + (std::uint64_t{1} << 32) <= most) return std::nullopt;
  return claimed;
}

std::unique_ptr<ImageMedium> OpenGzip(const ImageFormat&, std::unique_ptr<HostFile> file,
                                      std::span<const std::uint8_t>, HostError& error) {
  const std::string what = file->path() + ": gzip (zlib)";
  auto refused = [&](const std::string& why) -> std::unique_ptr<ImageMedium> {
    error = CannotOpen(what + ": " + why);
    return nullptr;
  };
  auto stream = std::make_unique<GzipStream>(InputOf(*file, {}));
  // Inflated whole already by the probe, or quickly now; shared, not copied.
  std::shared_ptr<const std::vector<std::uint8_t>> whole = InflatedWhole(InputOf(*file, {}));
  if (!whole) {
    auto inflated = std::make_shared<std::vector<std::uint8_t>>();
    if (!InflateHead(*stream, *inflated)) return refused(stream->why());
    whole = std::move(inflated);
  }
  if (whole->size() <= kMaxArchiveBytes) {
    // A compressed diskette container (disk.imd.gz) is the container.
    if (const ArchiveFormat* format = RecogniseArchive(*whole)) {
      return DecodeArchive(file->path(), *whole, *format, error);
    }
    if (whole->size() < kSectorSize) {
      return refused("it inflates to " + ByteCount(whole->size()) + ", too few for a disk image");
    }
    return std::make_unique<GzipSectors>(what, std::move(whole));
  }
  // Larger than any diskette container: a disk, inflated as it is read. Its first sector tells
  // whether it is one.
  ImageProbe first;
  HoldsRawSectors(std::span(*whole).first(kSectorSize), whole->size(), true, first);
  const bool plain = first.medium == ProbedMedium::None;
  const std::uint64_t head_bytes = whole->size();
  whole.reset();
  const std::string bomb = "it inflates to more than " + std::to_string(kMaxPlainDiskBytes) +
                           " bytes, and its first sector holds neither a partition table nor a "
                           "boot sector: taken for a gzip bomb, it is not inflated further";
  // A second member in the first 16 MiB: the trailer is only the last member's.
  std::optional<std::uint64_t> bytes;
  if (!stream->several_members()) bytes = TrailerSize(*file, head_bytes);
  if (bytes && plain && *bytes > kMaxPlainDiskBytes) return refused(bomb);
  if (!bytes) {
    // Measured by inflating it whole (the restart points on the way serve the reads after).
    const std::uint64_t bound = plain ? kMaxPlainDiskBytes : kMaxInflatedBytes;
    const std::uint64_t reached = stream->SkipTo(bound + 1);
    if (!stream->ended() && reached > bound) {
      return refused(plain ? bomb
                           : "it inflates to more than " + std::to_string(bound) +
                                 " bytes, more than the drive can be");
    }
    if (!stream->ended()) {
      return refused(stream->why() +
                     ", and its gzip trailer does not tell its size; unpack it first (gunzip)");
    }
    bytes = stream->end();
  }
  return std::make_unique<GzipSectors>(what, std::move(file), std::move(stream), *bytes);
}

// Compresses what is written to it as one gzip member into the file open on `fd`.
class GzipWriter {
 public:
  explicit GzipWriter(int fd);
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  // False with one line in error() when the data cannot be compressed or written.
  bool Write(std::span<const std::uint8_t> data);
  bool Finish();
  const std::string& error() const { return error_; }

 private:
  bool Pump(int flush);
  struct Stream;
  int fd_;
  std::unique_ptr<Stream> stream_;
  std::string error_;
};

struct GzipWriter::Stream {
  z_stream z{};
  bool started = false;
};

GzipWriter::GzipWriter(int fd) : fd_(fd), stream_(std::make_unique<Stream>()) {
  if (deflateInit2(&stream_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) == Z_OK) {
    stream_->started = true;
  } else {
    error_ = "zlib cannot start";
  }
}

GzipWriter::~GzipWriter() {
  if (stream_->started) deflateEnd(&stream_->z);
}

bool GzipWriter::Pump(int flush) {
  std::vector<std::uint8_t> out(kChunk);
  int result = Z_OK;
  do {
    stream_->z.next_out = out.data();
    stream_->z.avail_out = static_cast<uInt>(out.size());
    result = deflate(&stream_->z, flush);
    if (result == Z_STREAM_ERROR) {
      error_ = "zlib failed";
      return false;
    }
    std::size_t produced = out.size() - stream_->z.avail_out;
    if (!WriteStream(fd_, std::span(out).first(produced))) {
      error_ = std::strerror(errno);
      return false;
    }
  } while (stream_->z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
  return true;
}

bool GzipWriter::Write(std::span<const std::uint8_t> data) {
  if (!error_.empty()) return false;
  while (!data.empty()) {
    std::size_t piece = std::min<std::size_t>(data.size(), kChunk);
    stream_->z.next_in = const_cast<Bytef*>(data.data());
    stream_->z.avail_in = static_cast<uInt>(piece);
    if (!Pump(Z_NO_FLUSH)) return false;
    data = data.subspan(piece);
  }
  return true;
}

bool GzipWriter::Finish() {
  if (!error_.empty()) return false;
  stream_->z.next_in = nullptr;
  stream_->z.avail_in = 0;
  return Pump(Z_FINISH);
}

bool WriteGzip(const ImageFormat&, DiskImage& image, int fd, const std::string&,
               std::uint64_t& bad_sectors, std::string& error) {
  GzipWriter gzip(fd);
  bool written = ReadWholeDrive(image, bad_sectors,
                                [&](std::uint64_t, std::span<const std::uint8_t> piece) {
                                  return gzip.Write(piece);
                                }) &&
                 gzip.Finish();
  if (!written) error = gzip.error();
  return written;
}

constexpr std::string_view kGzipSuffixes[] = {".gz"};

}  // namespace

extern const ImageFormat kGzipFormat{.name = "gzip-compressed image",
                                     .word = "gzip",
                                     .report_kind = "gzip",
                                     .suffixes = kGzipSuffixes,
                                     .min_bytes = 3,
                                     .probe = IsGzip,
                                     .holds = HoldsGzip,
                                     .open = OpenGzip,
                                     .write = WriteGzip};

}  // namespace pc::host
