// What scan-archive takes for a diskette, a fixed disk or a container, from the bytes of a file
// (the format table's probe), and the names it picks up in a folder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host/media/image_format.h"
#include "scan-archive/finder.h"
#include "tests/support/images.h"

namespace scan {
namespace {

using pc::host::HasImageSuffix;
using pc::host::ImageProbe;
using pc::host::ProbedMedium;
using pc::host::ProbeImage;
using pc::host::ProbeImageFile;
using Medium = pc::host::ProbedMedium;

using Bytes = std::vector<std::uint8_t>;

// The neutral start for the other builders: with every byte zero there is no boot mark, partition
// or header, so a verdict on it can come only from the size or the name.
Bytes Sector() {
  return Bytes(512, 0);
}

// Fills only the first of the four partition entries, which begins at byte 446: flag at +0, type
// at +4, first sector at +8, sector count at +12. The cylinder/head/sector fields stay zero.
Bytes WithTable(std::uint8_t flag, std::uint8_t type, std::uint32_t start, std::uint32_t count) {
  Bytes s = Sector();
  s[446] = flag;
  s[450] = type;
  // Both numbers are stored low byte first: a count of 20000 (0x4E20) becomes 20 4E 00 00 at bytes
  // 458 to 461.
  for (int i = 0; i < 4; ++i) {
    s[454 + i] = static_cast<std::uint8_t>(start >> (8 * i));
    s[458 + i] = static_cast<std::uint8_t>(count >> (8 * i));
  }
  s[510] = 0x55, s[511] = 0xAA;
  return s;
}

// The text must fit in 512 bytes, as the copy checks no bound. A mark with a zero byte in it needs
// a string of explicit length, or the literal would end at that byte.
Bytes Magic(const std::string& text) {
  Bytes s = Sector();
  std::copy(text.begin(), text.end(), s.begin());
  return s;
}

void PutBe(Bytes& b, std::size_t at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    b[at + i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
}

// A VHD footer of `type` for `data_bytes` of disk data, its checksum (the ones' complement of the
// byte sum, big-endian at 64) right unless `damaged`.
Bytes VhdFooter(std::uint8_t type, std::uint64_t data_bytes, bool damaged = false) {
  Bytes s = Magic("conectix");
  PutBe(s, 48, data_bytes, 8);
  s[63] = type;
  std::uint32_t sum = 0;
  for (std::uint8_t b : s) sum += b;
  PutBe(s, 64, ~sum + (damaged ? 1 : 0), 4);
  return s;
}

// A TeleDisk header: the signature, then bytes 2-9, and their CRC-16 (polynomial A097h) at 10.
Bytes TeleDisk(const std::string& signature) {
  Bytes s = Magic(signature + std::string("\0\x15\0\x02\0\x02\0\0", 8));
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    crc ^= static_cast<std::uint16_t>(s[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0xA097 : crc << 1);
    }
  }
  s[10] = static_cast<std::uint8_t>(crc), s[11] = static_cast<std::uint8_t>(crc >> 8);
  return s;
}

// A CopyQM header: "CQ" 14h, and 133 bytes that sum to 0 modulo 256.
Bytes CopyQm() {
  Bytes s = Magic("CQ\x14");
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < 132; ++i) sum = static_cast<std::uint8_t>(sum + s[i]);
  s[132] = static_cast<std::uint8_t>(-sum);
  return s;
}

// A diskette boot sector whose parameter block is sane; `spt` sectors per track, `heads` heads.
Bytes DisketteBoot(std::uint16_t total, std::uint8_t spt, std::uint8_t heads) {
  Bytes s = Sector();
  s[11] = 0, s[12] = 2;  // 512 bytes per sector
  s[13] = 1;             // a sector per cluster
  s[14] = 1;             // reserved sectors
  s[16] = 2;             // FATs
  s[19] = static_cast<std::uint8_t>(total), s[20] = static_cast<std::uint8_t>(total >> 8);
  s[21] = 0xF0;
  s[24] = spt;
  s[26] = heads;
  return s;
}

struct Case {
  const char* what;
  Bytes head;
  Bytes tail;
  std::uint64_t size;
  Medium medium;
  const char* format;
  bool refused = false;
};

TEST(Probe, TellsImagesFromTheirBytesAndSize) {
  const std::uint64_t mib = 1024 * 1024;
  // One CFI track of nine sectors, all F6h: its stored length, then one run of 4608 bytes.
  const Bytes cfi{0x03, 0x00, 0x00, 0x92, 0xF6};
  const std::vector<Case> cases{
      {"360K by size, whatever it holds", Sector(), Sector(), 368640, Medium::Diskette, "raw"},
      {"2.88M by size", Sector(), Sector(), 2949120, Medium::Diskette, "raw"},
      {"a disk with a sane table", WithTable(0x80, 6, 63, 20000), Sector(), 16 * mib,
       Medium::FixedDisk, "raw"},
      {"a table whose partition starts past the end", WithTable(0x80, 6, 63000, 20), Sector(),
       16 * mib, Medium::None, "raw"},
      {"a bad boot flag", WithTable(0x12, 6, 63, 20000), Sector(), 16 * mib, Medium::None, "raw"},
      {"a table without the boot mark",
       [] {
         Bytes s = WithTable(0x80, 6, 63, 20000);
         s[511] = 0;
         return s;
       }(),
       Sector(), 16 * mib, Medium::None, "raw"},
      {"an empty table", WithTable(0, 0, 0, 0), Sector(), 16 * mib, Medium::None, "raw"},
      {"an odd size with a diskette's boot sector", DisketteBoot(720, 9, 2), Sector(), 300000,
       Medium::Diskette, "raw"},
      {"a boot sector whose geometry has more cylinders than the BIOS addresses",
       DisketteBoot(2000, 1, 1), Sector(), 300000, Medium::None, "raw"},
      {"a fixed VHD of a disk", WithTable(0x80, 6, 63, 20000), VhdFooter(2, 16 * mib),
       16 * mib + 512, Medium::FixedDisk, "fixed-vhd"},
      {"a fixed VHD of a diskette", Sector(), VhdFooter(2, 1474560), 1474560 + 512,
       Medium::Diskette, "fixed-vhd"},
      {"a fixed VHD rounded up, its diskette told by the boot sector", DisketteBoot(1440, 9, 2),
       VhdFooter(2, 738304), 738304 + 512, Medium::Diskette, "fixed-vhd"},
      {"a fixed VHD whose footer's checksum is wrong (the programs refuse it)", Sector(),
       VhdFooter(2, 1474560, true), 1474560 + 512, Medium::FixedDisk, "fixed-vhd", true},
      {"a dynamic VHD (the programs refuse it themselves)", VhdFooter(3, 3 * mib),
       VhdFooter(3, 3 * mib), 3 * mib, Medium::FixedDisk, "dynamic-vhd", true},
      {"a qcow2 image (refused too)", Magic("QFI\xfb"), Sector(), 3 * mib, Medium::FixedDisk,
       "qcow2", true},
      {"a qcow2 signature in a file too short for a qcow2 image",
       Magic("QFI\xfb"),
       {},
       100,
       Medium::None,
       "raw"},
      {"ImageDisk", Magic("IMD 1.18: 01/01/2000"), Sector(), 50000, Medium::Diskette, "imd"},
      {"ImageDisk larger than any diskette's (the programs refuse it)",
       Magic("IMD 1.18: 01/01/2000"), Sector(), 20 * mib, Medium::FixedDisk, "imd", true},
      {"TeleDisk", TeleDisk("TD"), Sector(), 50000, Medium::Diskette, "teledisk"},
      {"TeleDisk, advanced compression", TeleDisk("td"), Sector(), 50000, Medium::Diskette,
       "teledisk"},
      {"TeleDisk's signature with a wrong CRC", Magic(std::string("TD\0\x3d\x15", 5)), Sector(),
       50000, Medium::None, "raw"},
      {"CopyQM", CopyQm(), Sector(), 50000, Medium::Diskette, "copyqm"},
      {"CopyQM's signature with a wrong checksum", Magic("CQ\x14"), Sector(), 50000, Medium::None,
       "raw"},
      {"CFI, told by its tracks", cfi, cfi, cfi.size(), Medium::Diskette, "cfi"},
      {"zeros, whatever the name, are no CFI", Sector(), Sector(), 50000, Medium::None, "raw"},
      {"LDBS",
       Magic(std::string("LBS\x01"
                         "DSK\x02",
                         8)),
       Sector(), 50000, Medium::Diskette, "ldbs"},
      {"LDBS's signature on a store that holds no disk", Magic("LBS\x01"), Sector(), 50000,
       Medium::None, "raw"},
      {"an AFF image (refused)", Magic(std::string("AFF10\r\n\0", 8)), Sector(), 3 * mib,
       Medium::FixedDisk, "aff", true},
      {"no mark and an odd size", Sector(), Sector(), 50000, Medium::None, "raw"},
      {"zero bytes", {}, {}, 0, Medium::None, ""},
      {"shorter than a sector", Bytes(100, 0xF6), {}, 100, Medium::None, "raw"},
  };
  for (const Case& c : cases) {
    const ImageProbe p = ProbeImage({.size = c.size, .head = c.head, .tail = c.tail});
    EXPECT_EQ(p.medium, c.medium) << c.what;
    EXPECT_EQ(p.word(), c.format) << c.what;
    EXPECT_EQ(p.refused, c.refused) << c.what;
    EXPECT_EQ(p.medium == Medium::None, !p.reason.empty()) << c.what << ": " << p.reason;
  }
}

// A dump of an odd size is a diskette when its boot sector's parameter block is sane.
TEST(Probe, OddSizedDumpWithADisketteBootSector) {
  testsupport::TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "f.img", 360);
  testsupport::MustRun("truncate -s 300000 " + testsupport::Quote(floppy));
  EXPECT_EQ(ProbeImageFile(floppy).medium, Medium::Diskette);
  Bytes boot = testsupport::ReadSector(floppy, 0);
  boot[12] = 0;  // 0 bytes per sector
  testsupport::WriteSector(floppy, 0, boot);
  EXPECT_EQ(ProbeImageFile(floppy).medium, Medium::None);
}

TEST(Probe, RealImagesAndGzip) {
  testsupport::TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "disk.img", 16);
  EXPECT_EQ(ProbeImageFile(disk).medium, Medium::FixedDisk);
  const std::string floppy = testsupport::MakeDiskette(dir, "f.img", 720);
  // qemu-img rounds a VHD up to a geometry of its own: 720K become 737,280 + 1,536 bytes.
  testsupport::MustRun("qemu-img convert -q -f raw -O vpc -o subformat=fixed " +
                       testsupport::Quote(floppy) + " " + testsupport::Quote(dir.File("f.vhd")));
  const ImageProbe vhd = ProbeImageFile(dir.File("f.vhd"));
  EXPECT_EQ(vhd.medium, Medium::Diskette);
  EXPECT_EQ(vhd.word(), "fixed-vhd");
  testsupport::MustRun("gzip -k " + testsupport::Quote(floppy) + " " + testsupport::Quote(disk));
  const ImageProbe zf = ProbeImageFile(floppy + ".gz");
  EXPECT_EQ(zf.medium, Medium::Diskette);
  EXPECT_EQ(zf.word(), "gzip");
  EXPECT_EQ(ProbeImageFile(disk + ".gz").medium, Medium::FixedDisk);
  testsupport::MustRun("head -c 20 " + testsupport::Quote(floppy + ".gz") + " > " +
                       testsupport::Quote(dir.File("cut.gz")));
  EXPECT_EQ(ProbeImageFile(dir.File("cut.gz")).medium, Medium::None);
  EXPECT_EQ(ProbeImageFile(dir.path().string()).reason, "a directory, not an image");
  EXPECT_NE(ProbeImageFile(dir.File("missing")).reason.find("cannot open"), std::string::npos);
}

// A diskette archive compressed with gzip is served by the programs as it is bare, so it is an
// image, not "not a diskette size"; by its content, as the programs take it, whatever its name
// (CFI, which has no header, by its tracks).
TEST(Probe, DisketteArchivesInsideGzip) {
  testsupport::TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "f.img", 720);
  for (const char* type : {"imd", "tele", "qm", "cfi"}) {
    const std::string container = dir.File(std::string("f.") + type);
    testsupport::MustRun("dsktrans -itype raw -otype " + std::string(type) + " " +
                         testsupport::Quote(floppy) + " " + testsupport::Quote(container) +
                         " >/dev/null");
    const std::string gz = dir.File(std::string(type) + "-inside.gz");
    testsupport::MustRun("gzip -c " + testsupport::Quote(container) + " > " +
                         testsupport::Quote(gz));
    const ImageProbe p = ProbeImageFile(gz);
    EXPECT_EQ(p.medium, Medium::Diskette) << type << ": " << p.reason;
    EXPECT_EQ(p.word(), "gzip") << type;
  }
}

TEST(Probe, NamesOfImagesAndMemory) {
  for (const char* name : {"a.img", "B.IMA", "x.vhd", "x.td0", "x.IMD", "x.img.gz", "x.cfi", "x.qm",
                           "x.hd", "x.ldbs", "case.E01", "case.e01"}) {
    EXPECT_TRUE(HasImageSuffix(name)) << name;
  }
  // A later segment of an EWF set is read with its first: it makes no job of its own.
  for (const char* name : {"a.txt", "img", "a.bin", "a.img.mem", "a.imgx", "case.E02"}) {
    EXPECT_FALSE(HasImageSuffix(name)) << name;
  }
  EXPECT_TRUE(HasMemoryExtension("ram.MEM"));
  EXPECT_FALSE(HasMemoryExtension("ram.bin"));
}

}  // namespace
}  // namespace scan
