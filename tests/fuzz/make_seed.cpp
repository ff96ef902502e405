// Makes the seed corpus of the fuzz targets from images that real formatters made (see
// make_seeds.sh): clean ones, and copies with the infections each program looks for.
//
//   fuzz_seed IMAGE_FOLDER CORPUS_FOLDER
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "defuser/defuser.h"
#include "defuser/program.h"
#include "platform/api/program.h"
#include "trawler/program.h"
#include "trawler/virus_table.h"
#include "veldon/program.h"
#include "veldon/veldon.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kSector = 512;
int written = 0;

// A string literal with the 00h bytes inside it.
template <std::size_t N>
std::string Lit(const char (&text)[N]) {
  return std::string(text, N - 1);
}

Bytes Load(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Save(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  ++written;
}

void U8(Bytes& b, unsigned v) {
  b.push_back(static_cast<std::uint8_t>(v));
}
void U16(Bytes& b, unsigned v) {
  U8(b, v & 0xFF);
  U8(b, (v >> 8) & 0xFF);
}
void U32(Bytes& b, std::uint32_t v) {
  U16(b, v & 0xFFFF);
  U16(b, v >> 16);
}

// The image as the targets read it: its size in sectors, then its sectors that are not all zero
// (at most 31: the boot and partition records, FATs and roots come first).
void Image(Bytes& out, const Bytes& image) {
  const std::size_t sectors = image.size() / kSector;
  U32(out, static_cast<std::uint32_t>(sectors));
  std::vector<std::size_t> used;
  for (std::size_t s = 0; s < sectors && used.size() < 31; ++s) {
    for (std::size_t i = 0; i < kSector; ++i) {
      if (image[s * kSector + i] != 0) {
        used.push_back(s);
        break;
      }
    }
  }
  U8(out, static_cast<unsigned>(used.size()));
  for (std::size_t s : used) {
    U32(out, static_cast<std::uint32_t>(s));
    out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(s * kSector),
               image.begin() + static_cast<std::ptrdiff_t>((s + 1) * kSector));
  }
}

// The seed of a journal of version 1 made of one of version 2 (undo_journal.h): the version 1,
// each piece without its seal, and room for the checksums, which the target makes (mode 02h).
Bytes Version1(const Bytes& journal) {
  constexpr std::size_t kHeaderSealAt = 36, kCheck = 32, kBodyAt = 8;
  Bytes b{0x02};
  auto piece = [&](std::size_t from, std::size_t to) {
    b.insert(b.end(), journal.begin() + static_cast<std::ptrdiff_t>(from),
             journal.begin() + static_cast<std::ptrdiff_t>(to));
    b.insert(b.end(), kCheck, 0);
  };
  piece(0, kHeaderSealAt);
  b[1 + 8] = 1;
  for (std::size_t at = kHeaderSealAt + 2 * kCheck; at + kBodyAt <= journal.size();) {
    const std::size_t n = journal[at + 4] | journal[at + 5] << 8 | journal[at + 6] << 16 |
                          static_cast<std::size_t>(journal[at + 7]) << 24;
    if (at + kBodyAt + n > journal.size()) break;
    piece(at, at + kBodyAt + n);
    at += kBodyAt + n + 2 * kCheck;
  }
  return b;
}

// A whole memory of `kb` KB of base memory, with the resident R9 copy's entry word when asked.
void Memory(Bytes& out, unsigned kb, bool resident) {
  U32(out, 0x100000);
  Bytes bda(256, 0), top(512, 0);
  bda[0x13] = static_cast<std::uint8_t>(kb);
  bda[0x14] = static_cast<std::uint8_t>(kb >> 8);
  if (resident) {
    std::copy(defuser::MemorySignature.begin(), defuser::MemorySignature.end(),
              top.begin() + defuser::kMemorySignatureOffset);
  }
  out.insert(out.end(), bda.begin(), bda.end());
  out.insert(out.end(), top.begin(), top.end());
}

struct Run {
  unsigned cfg = 0;
  unsigned dos = 7;  // 6.22
  std::vector<unsigned> keys;
  const Bytes* fda = nullptr;
  const Bytes* hda = nullptr;
  unsigned kb = 640;
  bool resident = false;
};

Bytes Encode(const Run& r) {
  Bytes out;
  U8(out, r.cfg);
  U8(out, r.dos);
  U32(out, 0);  // C/H/S
  U16(out, 0);  // --memory-kb
  U8(out, static_cast<unsigned>(r.keys.size()));
  for (unsigned k : r.keys) U8(out, k);
  Image(out, *r.fda);
  Image(out, *r.hda);
  Memory(out, r.kb, r.resident);
  return out;
}

// Tavik's infection of sector 0, its two-sector hidden block at cylinder 0, head 0, sector 3 of
// the same disk.
Bytes Tavik(Bytes image, std::uint8_t drive) {
  Bytes clean(image.begin(), image.begin() + kSector);
  std::size_t hidden = 2 * kSector;
  std::copy_n(clean.begin(), 2, image.begin() + hidden + veldon::kSavedJumpOffset);
  std::copy_n(clean.begin() + 54, 38, image.begin() + hidden + veldon::kSavedDisplacedOffset);
  std::copy(veldon::rspat.begin(), veldon::rspat.end(), image.begin() + hidden + veldon::rspatb);
  const std::uint8_t marks[] = {0xEB, 0x34, 0x31, 0xC0, 0x8E, 0xCD, 0x13, 0x72, 0xEA};
  const std::size_t at[] = {0, 1, 54, 55, 56, 83, 84, 85, 86};
  for (int i = 0; i < 9; ++i) image[at[i]] = marks[i];
  image[veldon::kHiddenCl] = 3;
  image[veldon::kHiddenCh] = 0;
  image[veldon::kHiddenDl] = drive;
  image[veldon::kHiddenDh] = 0;
  return image;
}

// R9's infection of the boot block, the displaced bytes at cylinder 0, head 0, sector 5.
Bytes R9(Bytes image) {
  Bytes clean(image.begin(), image.begin() + kSector);
  std::size_t hidden = 4 * kSector;
  std::copy_n(clean.begin(), 2, image.begin() + hidden + defuser::kHiddenJumpOffset);
  std::copy_n(clean.begin() + 54, 38, image.begin() + hidden + defuser::kHiddenMiddleOffset);
  image[0] = 0xEB;
  image[1] = 0x1C;
  std::fill(image.begin() + 54, image.begin() + 92, 0x90);
  std::copy(defuser::DiskSignature.begin(), defuser::DiskSignature.end(),
            image.begin() + defuser::kDiskSignatureOffset);
  image[defuser::kHiddenSectorOffset] = 5;
  image[defuser::kHiddenCylinderOffset] = 0;
  image[defuser::kHiddenHeadOffset] = 0;
  return image;
}

// One of trawler's signatures in the sector at `lba`, past the parameter block.
Bytes Signature(Bytes image, std::size_t lba, std::size_t virus) {
  trawler::String255 sig =
      trawler::HexToBytes(trawler::String255(trawler::VirusTable[virus].Signature.view()));
  std::size_t at = lba * kSector + 90;
  for (std::size_t i = 0; i < sig.size() && 90 + i < 446; ++i) image[at + i] = sig[i];
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuzz_seed IMAGE_FOLDER CORPUS_FOLDER\n");
    return 2;
  }
  // Absolute: the undo journals' runs below move into a folder of their own.
  const std::filesystem::path images = argv[1], corpus = std::filesystem::absolute(argv[2]);
  std::vector<std::pair<std::string, Bytes>> diskettes, disks;
  for (const auto& e : std::filesystem::directory_iterator(images)) {
    std::string name = e.path().filename().string();
    if (name.rfind("fd", 0) == 0) diskettes.emplace_back(name, Load(e.path()));
    if (name.rfind("hd", 0) == 0) disks.emplace_back(name, Load(e.path()));
  }
  std::sort(diskettes.begin(), diskettes.end());
  std::sort(disks.begin(), disks.end());
  if (diskettes.empty() || disks.empty()) {
    std::fprintf(stderr, "fuzz_seed: no fd*.img or hd*.img in %s\n", argv[1]);
    return 1;
  }
  const Bytes& fd = diskettes[0].second;
  const Bytes& hd = disks[0].second;

  // Trawler: a clean run per drive, and each virus in the boot record of A: and the partition
  // record of C: answered Y, then N.
  for (const auto& [name, d] : diskettes) {
    Save(corpus / "trawler", "clean-a-" + name, Encode({0, 7, {1, 1}, &d, &hd}));
  }
  for (const auto& [name, h] : disks) {
    Save(corpus / "trawler", "clean-c-" + name, Encode({2, 7, {1, 1}, &fd, &h}));
  }
  for (std::size_t v = 0; v < trawler::kVirusCount; v += 3) {
    Bytes a = Signature(fd, 0, v), c = Signature(hd, 0, v);
    for (unsigned dos : {3u, 7u}) {
      Save(corpus / "trawler", "virus" + std::to_string(v) + "-a-dos" + std::to_string(dos),
           Encode({0, dos, {0, 0, 2, 0, 1}, &a, &hd}));
    }
    Save(corpus / "trawler", "virus" + std::to_string(v) + "-c",
         Encode({2, 7, {0, 0, 2, 0}, &fd, &c}));
  }
  Save(corpus / "trawler", "list", Encode({5, 7, {}, &fd, &hd}));
  // The same repairs under --read-only (cfg bit 7): nothing may change.
  {
    Bytes a = Signature(fd, 0, 3), c = Signature(hd, 0, 3);
    Save(corpus / "trawler", "read-only-virus3-a", Encode({0x80, 7, {0, 0, 2, 0, 1}, &a, &hd}));
    Save(corpus / "trawler", "read-only-virus3-c", Encode({0x82, 7, {0, 0, 2, 0}, &fd, &c}));
  }

  // Veldon: Tavik on A: and on C:, answered Y then Esc; clean ones; reduced memory.
  Bytes ta = Tavik(fd, 0x00), tc = Tavik(hd, 0x80);
  Save(corpus / "veldon", "tavik-a", Encode({1, 7, {0, 4, 10, 8}, &ta, &hd}));
  Save(corpus / "veldon", "tavik-c", Encode({3, 7, {2, 4, 10, 8}, &fd, &tc}));
  Save(corpus / "veldon", "tavik-prompt", Encode({0, 7, {0, 4, 10, 2, 4, 10, 8}, &ta, &tc}));
  Save(corpus / "veldon", "tavik-no", Encode({1, 7, {0, 5, 8}, &ta, &hd}));
  Save(corpus / "veldon", "read-only-tavik-a", Encode({0x81, 7, {0, 4, 10, 8}, &ta, &hd}));
  Run low{0, 7, {9, 0, 2, 8}, &fd, &hd};
  low.kb = 600;
  Save(corpus / "veldon", "low-memory", Encode(low));
  for (const auto& [name, d] : diskettes) {
    Save(corpus / "veldon", "clean-" + name, Encode({1, 7, {0, 8}, &d, &hd}));
  }

  // Defuser: R9 on A: and C:, resident or not, answered Y or N.
  Bytes ra = R9(fd), rc = R9(hd);
  for (bool resident : {false, true}) {
    std::string r = resident ? "-resident" : "";
    Run a{0, 7, {0, 0, 0, 0}, &ra, &hd};
    a.resident = resident;
    a.kb = 639;
    Save(corpus / "defuser", "r9-a" + r, Encode(a));
    Run c{2, 7, {0, 0, 0, 0}, &fd, &rc};
    c.resident = resident;
    c.kb = 639;
    Save(corpus / "defuser", "r9-c" + r, Encode(c));
    Run n{0, 7, {1, 1, 1}, &ra, &hd};
    n.resident = resident;
    n.kb = 639;
    Save(corpus / "defuser", "r9-no" + r, Encode(n));
  }
  Save(corpus / "defuser", "usage", Encode({3, 7, {}, &fd, &hd}));
  {
    Run a{0x80, 7, {0, 0, 0, 0}, &ra, &hd};
    a.resident = true;
    a.kb = 639;
    Save(corpus / "defuser", "read-only-r9-a-resident", Encode(a));
    Run c{0x82, 7, {0, 0, 0, 0}, &fd, &rc};
    c.kb = 639;
    Save(corpus / "defuser", "read-only-r9-c", Encode(c));
  }
  Save(corpus / "defuser", "clean-c", Encode({2, 7, {0}, &fd, &hd}));

  // The DOS layer: every image as A: and C:, with a few requests of each kind after it.
  for (std::size_t i = 0; i < std::max(diskettes.size(), disks.size()); ++i) {
    Run run{0x18, 7, {}, &diskettes[i % diskettes.size()].second, &disks[i % disks.size()].second};
    Bytes b = Encode(run);
    b.resize(b.size() - (4 + 256 + 512));  // fdb and hdb follow hda
    Image(b, *run.fda);
    Image(b, *run.hda);
    Memory(b, 640, false);
    U8(b, 1);  // one substitution
    U8(b, 4);  // E:
    U8(b, 2);  // C:
    const std::uint8_t requests[] = {20,  0,    3,   1,   3,   2, 3, 3, 3, 4, 1, 1, 0, 0,
                                     5,   3,    2,   0,   0,   6, 1, 0, 0, 0, 7, 3, 6, 'C',
                                     ':', '\\', '*', '.', '*', 0, 8, 1, 2, 5, 0, 3, 2, 4};
    b.insert(b.end(), std::begin(requests), std::end(requests));
    Save(corpus / "dos_drives", "drives" + std::to_string(i), b);
  }

  // Disk images: each image raw (size from the standard table or its own), fixed and diskette.
  auto disk_seed = [&](const Bytes& img, unsigned flags) {
    Bytes b;
    U8(b, flags);
    U32(b, 0);
    U32(b, static_cast<std::uint32_t>(img.size()));
    Bytes enc;
    Image(enc, img);
    // The target reads records of lba and sector without the size word.
    b.push_back(static_cast<std::uint8_t>(std::min<unsigned>(enc[4], 15)));
    std::size_t records = std::min<unsigned>(enc[4], 15);
    b.insert(b.end(), enc.begin() + 5,
             enc.begin() + 5 + static_cast<std::ptrdiff_t>(records * 516));
    return b;
  };
  for (const auto& [name, d] : diskettes) Save(corpus / "disk_image", name, disk_seed(d, 0x00));
  for (const auto& [name, h] : disks) {
    Save(corpus / "disk_image", name, disk_seed(h, 0x01));
    Save(corpus / "disk_image", "chs-" + name, disk_seed(h, 0x03));
    Save(corpus / "disk_image", "vhd-" + name, disk_seed(h, 0x01 | 0x08 | 0x20 | 0x40));
  }

  // Memory images: whole and short, with a resident copy, and a few operations.
  for (unsigned kb : {640u, 639u, 512u, 0u, 0xFFFFu}) {
    Bytes b;
    Memory(b, kb, kb == 639);
    const std::uint8_t ops[] = {6,    0x01, 0x13, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7,    8, 0x82,
                                0xD8, 0,    0,    0, 1, 2, 3, 4, 5, 6, 7, 8, 0x46, 0, 0,
                                0,    0,    0x83, 3, 0, 0, 0, 9, 9, 9, 9, 9, 9,    9, 9};
    b.insert(b.end(), std::begin(ops), std::end(ops));
    Save(corpus / "memory_image", "kb" + std::to_string(kb), b);
  }
  {
    Bytes b;
    U32(b, 0x500);
    b.resize(b.size() + 256 + 512, 0);
    Save(corpus / "memory_image", "short", b);
  }

  // Keys and code page 437.
  const char* texts[] = {"YN{Enter}{Esc}{F1}{F12}{Up}{Ctrl-Break}{0x1B}{{}}",
                         "\x1b[A\x1b[1;5D\x1bOP\x1b[15~\x7f",
                         "\xc3\xa9\xe2\x95\x94\xe2\x94\x80\xc2\xa0", "\x1b\0\x1b[\0\xe2\x95"};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    std::string t = i == 3 ? std::string(texts[i], 8) : std::string(texts[i]);  // 00h inside
    Save(corpus / "keys_cp437", "text" + std::to_string(i), Bytes(t.begin(), t.end()));
  }

  // Command lines (words split at 00h; the first byte picks the program).
  const std::string lines[] = {
      Lit("\0--fda\0d\0--keys\0YN\0A:"),
      Lit("\1--hda=h\0--memory-kb=600\0--keys={Esc}\0C"),
      Lit("\2--fda=d\0--hda=h\0--hda-chs=2,16,63\0--dos=3.30\0--subst\0E:=C:\0--keys\0YNYN\0C:"),
      Lit("\0--help"),
      Lit("\1--version"),
      Lit("\2--trace=t\0--speaker=s\0--fda\0d\0--keys\0y\0--\0A:\0extra words"),
  };
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    Save(corpus / "command_line", "line" + std::to_string(i),
         Bytes(lines[i].begin(), lines[i].end()));
  }
  // Undo journals that the programs wrote over infected images: sealed anew by the target and read
  // whole and cut short (modes 02h and FEh), as written (FCh: sealed with this tool's key, which
  // the target's is not), and as a journal of version 1 (the seals taken out, 02h); and journals
  // that the target writes itself over the first diskette: whole, cut, damaged, changed without
  // the key and overtaken by a later change, with and without --force.
  {
    const std::filesystem::path work = std::filesystem::absolute(images) / "undo";
    std::filesystem::create_directories(work);
    // defuser's BOOT.VIR goes to the current directory; the key that seals the journals to a
    // state folder of the work's, not the user's.
    std::filesystem::current_path(work);
    setenv("XDG_STATE_HOME", (work / "state").c_str(), 1);
    auto image_file = [&](const std::string& name, const Bytes& bytes) {
      std::ofstream((work / name).string(), std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      return (work / name).string();
    };
    Bytes memory(0x100000, 0);
    memory[0x413] = 639 & 0xFF;
    memory[0x414] = 639 >> 8;
    std::copy(defuser::MemorySignature.begin(), defuser::MemorySignature.end(),
              memory.begin() + 639 * 1024 + defuser::kMemorySignatureOffset);
    struct JournalRun {
      const char* name;
      const pc::ProgramInfo& program;
      std::vector<std::string> args;
    };
    const JournalRun runs[] = {
        {"trawler-c",
         kTrawlerProgram,
         {"--hda", image_file("c.img", Signature(Signature(hd, 0, 11), 63, 9)), "--keys", "YCYC",
          "C:"}},
        {"veldon-a",
         kVeldonProgram,
         {"--fda", image_file("a.img", Tavik(fd, 0x00)), "--keys", "Y", "A:"}},
        {"defuser-a",
         kDefuserProgram,
         {"--memory", image_file("mem.bin", memory), "--fda", image_file("r9.img", R9(fd)),
          "--keys", "yYy", "A:"}},
    };
    for (const JournalRun& run : runs) {
      const std::string journal = (work / (std::string(run.name) + ".undo")).string();
      std::vector<std::string> args = {"--undo", journal};
      args.insert(args.end(), run.args.begin(), run.args.end());
      pc::RunScripted(run.program, args);
      const Bytes bytes = Load(journal);
      if (bytes.empty()) {
        std::fprintf(stderr, "fuzz_seed: %s wrote no undo journal\n", run.name);
        return 1;
      }
      const struct {
        unsigned mode;
        const char* suffix;
      } reads[] = {{0x02, "-sealed"}, {0xFE, "-sealed-cut"}, {0xFC, "-as-written"}};
      for (const auto& read : reads) {
        Bytes b{static_cast<std::uint8_t>(read.mode)};
        b.insert(b.end(), bytes.begin(), bytes.end());
        Save(corpus / "undo_journal", std::string(run.name) + read.suffix, b);
      }
      Save(corpus / "undo_journal", std::string(run.name) + "-version1", Version1(bytes));
    }
    const Bytes& small = diskettes[0].second;
    for (unsigned damage = 0; damage < 5; ++damage) {
      for (unsigned force : {0u, 2u}) {
        Bytes b;
        U8(b, 1 | force);
        // A disk of 40 sectors holding the diskette's first two.
        U32(b, 40);
        U8(b, 2);
        for (unsigned lba : {0u, 1u}) {
          U32(b, lba);
          b.insert(b.end(), small.begin() + lba * kSector, small.begin() + (lba + 1) * kSector);
        }
        U8(b, 3);  // changes
        for (unsigned lba : {0u, 5u, 0u}) {
          U16(b, lba);
          U8(b, lba == 5 ? 1 : 0);  // two sectors at 5, one at 0 (the second one skipped)
          b.insert(b.end(), (lba == 5 ? 2 : 1) * kSector, static_cast<std::uint8_t>(0xA5 + lba));
        }
        U8(b, damage);
        // 4: the fourth piece (a change), its byte 5 (where it is).
        U32(b, damage == 3 ? 5 * kSector + 7 : damage == 4 ? (5 << 8) | 3 : 700);
        U8(b, 0x40);
        Save(corpus / "undo_journal",
             "written-damage" + std::to_string(damage) + (force ? "-force" : ""), b);
      }
    }
  }
  std::printf("%d seeds in %s\n", written, argv[2]);
  return 0;
}
