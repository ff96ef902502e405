// Shared pieces of the format tests: containers by the real tools and an ImageDisk writer.
#include "tests/formats/formats_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace formatstest {
namespace {

using testsupport::MustRun;
using testsupport::Quote;

// An ImageDisk file: an ASCII header line and comment ended by 1Ah, then per track a mode byte
// (5: 250 kbps MFM, 3: 500 kbps MFM), cylinder, head, sector count, size code (128 << code), the
// sector numbering map, and one record per sector: a type byte, then the data (types 1, 3, 5, 7),
// one fill byte (2, 4, 6, 8) or nothing (0).
constexpr std::string_view kImdHeader = "IMD 1.18: 24/12/2026 00:00:00\r\nmade by the format tests";
constexpr std::uint8_t kImdEnd = 0x1A;

// Finds the smallest code whose size is large enough: 256 gives 1, 512 gives 2, 1024 gives 3. A
// size that is no power of two would be rounded up, and the records would then no longer match the
// header.
std::uint8_t SizeCode(unsigned size) {
  std::uint8_t code = 0;
  while ((128u << code) < size) ++code;
  return code;
}

// `count` is the number of records that follow, while `sectors_per_track` serves to choose the
// mode. They differ when sectors are absent, and a short track must keep the mode of its diskette.
void TrackHeader(std::vector<std::uint8_t>& out, unsigned sectors_per_track, unsigned c, unsigned h,
                 unsigned count, unsigned size) {
  out.push_back(sectors_per_track >= 15 ? 3 : 5);
  out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(h));
  out.push_back(static_cast<std::uint8_t>(count));
  out.push_back(SizeCode(size));
}

std::vector<std::uint8_t> HeaderBytes() {
  std::vector<std::uint8_t> out(kImdHeader.begin(), kImdHeader.end());
  out.push_back(kImdEnd);
  return out;
}

// TeleDisk's advanced compression: LZSS over a 4096-byte window with matches of up to 60 bytes,
// symbols coded with an adaptive Huffman tree of 314 leaves (256 bytes and 58 match lengths) that
// is rebuilt with halved counts when the root's count reaches 8000h.
class TeleDiskCompressor {
 public:
  // Builds the starting tree. Nodes 0 to 313 are the leaves, each with count 1, and each later
  // node joins the next pair, up to the root at 626. A value of `son_` from kNodes up marks a leaf
  // and holds its symbol; below that it is the first of two adjacent children. Counts never fall
  // as the index rises, and Update and Rebuild both keep it so.
  TeleDiskCompressor() {
    for (int i = 0; i < kLeaves; ++i) {
      freq_[i] = 1;
      son_[i] = i + kNodes;
      parent_[i + kNodes] = i;
    }
    for (int i = 0, j = kLeaves; j <= kRoot; i += 2, ++j) {
      freq_[j] = freq_[i] + freq_[i + 1];
      son_[j] = i;
      parent_[i] = parent_[i + 1] = j;
    }
    // A sentinel past the root, larger than any count, which ends the scan in Update without a
    // bounds check.
    freq_[kNodes] = 0xFFFF;
    // Node 0 is nobody's parent, so a parent of 0 can mark the root and end the climb in Update.
    parent_[kRoot] = 0;
  }

  // Walks from the leaf up to the root, so the last code bit is found first. Each step shifts the
  // code right and puts the new bit on top, which leaves the root's bit at bit 15: an odd leaf
  // under an even node gives 4000h, the two-bit code 01. The tree is updated after the code is
  // written, because a decoder knows the symbol only once it has read it with the old tree.
  void Literal(std::uint8_t c) {
    std::uint32_t code = 0;
    int length = 0;
    for (int k = parent_[c + kNodes]; k != kRoot; k = parent_[k]) {
      code >>= 1;
      if (k & 1) code += 0x8000;
      ++length;
    }
    Put(length, code);
    Update(c);
  }

  // Writes the last started byte with zeros in its unused low bits. Further literals after this
  // would not continue the stream correctly.
  std::vector<std::uint8_t> Finish() {
    if (bits_ > 0) out_.push_back(static_cast<std::uint8_t>(buffer_ >> 8));
    return out_;
  }

 private:
  // Literals use symbols 0 to 255 only, but the leaves for match lengths must be there too: a
  // decoder starts from the full tree, and another shape would give other codes.
  static constexpr int kLeaves = 256 - 2 + 60;
  static constexpr int kNodes = kLeaves * 2 - 1;
  static constexpr int kRoot = kNodes - 1;
  static constexpr unsigned kMaxFreq = 0x8000;

  // `code` is aligned to the top of 16 bits, and fewer than 8 bits are pending between calls. With
  // 5 pending and 9 new bits, 14 are held: one byte goes out and 6 stay.
  void Put(int length, std::uint32_t code) {
    buffer_ = static_cast<std::uint16_t>(buffer_ | (code >> bits_));
    bits_ += length;
    if (bits_ >= 8) {
      out_.push_back(static_cast<std::uint8_t>(buffer_ >> 8));
      bits_ -= 8;
      if (bits_ >= 8) {
        out_.push_back(static_cast<std::uint8_t>(buffer_));
        bits_ -= 8;
        // The shift by the pending bits pushed the end of the code out of the 16-bit buffer, so it
        // is fetched from `code` again. With 5 pending and 12 new bits, two bytes go out and the
        // last bit is restored by a shift of 12 - 1 = 11.
        buffer_ = static_cast<std::uint16_t>(code << (length - bits_));
      } else {
        buffer_ = static_cast<std::uint16_t>(buffer_ << 8);
      }
    }
  }

  void Rebuild() {
    // Moves the leaves to the front in their order, which works in place because `j` never passes
    // `i`. Halving rounds up, so a count of 1 stays 1 and no symbol falls to 0.
    for (int i = 0, j = 0; i < kNodes; ++i) {
      if (son_[i] >= kNodes) {
        freq_[j] = (freq_[i] + 1) / 2;
        son_[j] = son_[i];
        ++j;
      }
    }
    // Joins neighbouring pairs again and inserts each new node after the last one whose count is
    // not larger, moving the rest up. The search stops at the pair's second child at the latest,
    // as the sum cannot be smaller than that.
    for (int i = 0, j = kLeaves; j < kNodes; i += 2, ++j) {
      unsigned f = freq_[j] = freq_[i] + freq_[i + 1];
      int k = j - 1;
      while (f < freq_[k]) --k;
      ++k;
      for (int m = j; m > k; --m) {
        freq_[m] = freq_[m - 1];
        son_[m] = son_[m - 1];
      }
      freq_[k] = f;
      son_[k] = i;
    }
    // Both earlier steps moved nodes about, so the parent links are set anew from `son_`: one for
    // a leaf, two for an inner node, whose children are adjacent.
    for (int i = 0; i < kNodes; ++i) {
      int k = son_[i];
      parent_[k] = i;
      if (k < kNodes) parent_[k + 1] = i;
    }
  }

  // Adds one to the count of the symbol's leaf and of each node above it. The root starts at 314,
  // so the first rebuild comes before symbol 32455 is counted. A decoder rebuilds at the same
  // point, and doing it elsewhere would make the codes differ from there on.
  void Update(int c) {
    if (freq_[kRoot] == kMaxFreq) Rebuild();
    c = parent_[c + kNodes];
    do {
      unsigned k = ++freq_[c];
      int l = c + 1;
      if (k > freq_[l]) {
        // Finds the last node with a count below the new one and swaps places with it, which
        // restores the order in one move. With counts 1, 1, 1, 2 and the first raised to 2, it
        // changes places with the third. The climb then goes on from the new place, under its new
        // parent.
        while (k > freq_[++l]) {
        }
        --l;
        freq_[c] = freq_[l];
        freq_[l] = k;
        int i = son_[c];
        parent_[i] = l;
        if (i < kNodes) parent_[i + 1] = l;
        int j = son_[l];
        son_[l] = i;
        parent_[j] = c;
        if (j < kNodes) parent_[j + 1] = c;
        son_[c] = j;
        c = l;
      }
    } while ((c = parent_[c]) != 0);
  }

  std::array<unsigned, kNodes + 1> freq_{};
  // Holds the parent of each node and, from kNodes on, the leaf where each symbol now sits.
  std::array<int, kNodes + kLeaves> parent_{};
  std::array<int, kNodes> son_{};
  std::vector<std::uint8_t> out_;
  std::uint16_t buffer_ = 0;
  int bits_ = 0;
};

}  // namespace

// Needs at least the 12 header bytes. The CRC covers the first 10 of them, signature included, so
// it is computed after the signature is changed, and is stored low byte first.
std::vector<std::uint8_t> CompressTeleDisk(std::span<const std::uint8_t> td0) {
  constexpr std::size_t kHeader = 12, kCrcAt = 10;
  std::vector<std::uint8_t> out(td0.begin(), td0.begin() + kHeader);
  out[0] = 't';
  out[1] = 'd';
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < kCrcAt; ++i) {
    crc ^= static_cast<std::uint16_t>(out[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0xA097 : crc << 1);
    }
  }
  out[kCrcAt] = static_cast<std::uint8_t>(crc & 0xFF);
  out[kCrcAt + 1] = static_cast<std::uint8_t>(crc >> 8);
  TeleDiskCompressor lzh;
  for (std::uint8_t b : td0.subspan(kHeader)) lzh.Literal(b);
  std::vector<std::uint8_t> body = lzh.Finish();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `n >> 8` keeps sectors 256 apart from looking the same, as 256 * 131 is 0 in the low byte: byte
// 0 is 0 for sector 0 and 1 for sector 256.
std::vector<std::uint8_t> Marked(std::uint64_t n) {
  std::vector<std::uint8_t> s(pc::kSectorSize);
  for (std::size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<std::uint8_t>((n * 131 + i * 7 + (n >> 8)) & 0xFF);
  }
  return s;
}

std::string MarkedDiskette(const testsupport::TempDir& dir, const std::string& name, unsigned kb) {
  std::string path = testsupport::MakeDiskette(dir, name, kb);
  std::vector<std::uint8_t> bytes = testsupport::ReadFile(path);
  // Starts at 1 to leave the boot sector as it was made. The sectors after it are overwritten,
  // file system tables included, so the result serves for sector tests and not for reading files.
  for (std::uint64_t lba = 1; lba < bytes.size() / pc::kSectorSize; ++lba) {
    std::vector<std::uint8_t> s = Marked(lba);
    std::copy(s.begin(), s.end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(lba * pc::kSectorSize));
  }
  testsupport::WriteFile(path, bytes);
  return path;
}

std::string Convert(const testsupport::TempDir& dir, const std::string& raw, const Container& c,
                    const std::string& name) {
  std::string out = dir.File(name);
  if (c.dsktrans == nullptr) {
    MustRun("gzip -c " + Quote(raw) + " > " + Quote(out));
  } else {
    MustRun(std::string("dsktrans -itype raw -otype ") + c.dsktrans + " " + Quote(raw) + " " +
            Quote(out) + " >/dev/null");
    // Replaces the plain TeleDisk file that dsktrans has just written, under the same name.
    if (c.advanced) testsupport::WriteFile(out, CompressTeleDisk(testsupport::ReadFile(out)));
  }
  return out;
}

std::string ConvertBack(const testsupport::TempDir& dir, const std::string& file,
                        const Container& c) {
  std::string out = dir.File(std::string("back-") + c.name + ".img");
  // Has to come before the test for null: raw has no dsktrans type either and would be handed to
  // gzip.
  if (std::string_view(c.extension) == "img") return file;
  if (c.dsktrans == nullptr) {
    MustRun("gzip -dc " + Quote(file) + " > " + Quote(out));
  } else {
    MustRun(std::string("dsktrans -itype ") + c.dsktrans + " -otype raw " + Quote(file) + " " +
            Quote(out) + " >/dev/null");
  }
  return out;
}

void WriteImageDisk(const std::string& path, const std::string& raw, const pc::host::Geometry& g,
                    const std::vector<ImdSector>& marks) {
  std::vector<std::uint8_t> image = testsupport::ReadFile(raw);
  // A failed ASSERT returns from this function alone, so the caller goes on without the file
  // having been written.
  ASSERT_EQ(image.size(), g.total() * pc::kSectorSize);
  std::vector<std::uint8_t> out = HeaderBytes();
  for (unsigned c = 0; c < g.cylinders; ++c) {
    for (unsigned h = 0; h < g.heads; ++h) {
      auto type_of = [&](unsigned s) {
        for (const ImdSector& m : marks) {
          if (m.cylinder == c && m.head == h && m.sector == s) return m.type;
        }
        return ImdType::kNormal;
      };
      // Collected before the header is written, because the header holds their count. Absent
      // sectors are missing from both the map and the records.
      std::vector<std::uint8_t> numbers;
      for (unsigned s = 1; s <= g.sectors; ++s) {
        if (type_of(s) != ImdType::kAbsent) numbers.push_back(static_cast<std::uint8_t>(s));
      }
      TrackHeader(out, g.sectors, c, h, static_cast<unsigned>(numbers.size()), pc::kSectorSize);
      out.insert(out.end(), numbers.begin(), numbers.end());
      for (std::uint8_t s : numbers) {
        // Worked out from the sector number and not from the position in the track, so the data
        // after an absent sector still comes from the right place in the raw image.
        std::size_t at = (std::size_t{c} * g.heads + h) * g.sectors + (s - 1u);
        auto data = image.begin() + static_cast<std::ptrdiff_t>(at * pc::kSectorSize);
        ImdType type = type_of(s);
        out.push_back(static_cast<std::uint8_t>(type));
        if (type == ImdType::kCompressed) {
          out.push_back(*data);
        } else if (type != ImdType::kUnavailable) {
          out.insert(out.end(), data, data + pc::kSectorSize);
        }
      }
    }
  }
  testsupport::WriteFile(path, out);
}

void WriteImageDiskLayout(const std::string& path, const ImdLayout& layout) {
  std::vector<std::uint8_t> out = HeaderBytes();
  for (unsigned c = 0; c < layout.cylinders; ++c) {
    for (unsigned h = 0; h < layout.heads; ++h) {
      unsigned size = layout.sector_size;
      for (const ImdLayout::Track& t : layout.other_tracks) {
        if (t.cylinder == c && t.head == h) size = t.sector_size;
      }
      TrackHeader(out, layout.sectors, c, h, layout.sectors, size);
      for (unsigned s = 0; s < layout.sectors; ++s) {
        out.push_back(static_cast<std::uint8_t>(layout.first_sector + s));
      }
      // Each record is a type byte and one fill byte, so it takes 2 bytes whatever the sector
      // size, and the size is told by the track header alone.
      for (unsigned s = 0; s < layout.sectors; ++s) {
        out.push_back(static_cast<std::uint8_t>(ImdType::kCompressed));
        out.push_back(static_cast<std::uint8_t>(layout.first_sector + s));
      }
    }
  }
  testsupport::WriteFile(path, out);
}

}  // namespace formatstest
