// What scan-archive takes for a diskette, a fixed disk or a container, from bytes and names.
#include "scan-archive/probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/images.h"

namespace scan {
namespace {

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

Bytes VhdFooter(std::uint8_t type) {
  Bytes s = Magic("conectix");
  // The disk type is a big-endian 32-bit field at bytes 60 to 63, so its last byte is enough: 2 is
  // fixed, 3 is dynamic. The footer's checksum stays zero.
  s[63] = type;
  return s;
}

// The size is stated apart from the bytes, so a case can stand for a 16 MiB image while holding
// just its first and last sectors.
struct Case {
  const char* what;
  Bytes head;
  Bytes tail;
  std::uint64_t size;
  const char* name;
  Medium medium;
  const char* format;
};

TEST(Probe, TellsImagesFromTheirBytesSizeAndName) {
  const std::uint64_t mib = 1024 * 1024;
  // 16 MiB is 32768 sectors: a partition at 63 with 20000 sectors ends at 20063 and fits, while
  // one starting at 63000 cannot. 50000 is no multiple of 512, so those cases must be settled by a
  // mark or a name. A fixed VHD adds its 512-byte footer to the size of the disk.
  const std::vector<Case> cases{
      {"360K by size, whatever it holds", Sector(), Sector(), 368640, "a", Medium::kDiskette,
       "raw"},
      {"2.88M by size", Sector(), Sector(), 2949120, "a", Medium::kDiskette, "raw"},
      {"a disk with a sane table", WithTable(0x80, 6, 63, 20000), Sector(), 16 * mib, "a",
       Medium::kFixedDisk, "raw"},
      {"a table whose partition starts past the end", WithTable(0x80, 6, 63000, 20), Sector(),
       16 * mib, "a", Medium::kNone, "raw"},
      {"a bad boot flag", WithTable(0x12, 6, 63, 20000), Sector(), 16 * mib, "a", Medium::kNone,
       "raw"},
      {"a table without the boot mark",
       [] {
         // The 0x55 at byte 510 stays: half a boot mark must not count.
         Bytes s = WithTable(0x80, 6, 63, 20000);
         s[511] = 0;
         return s;
       }(),
       Sector(), 16 * mib, "a", Medium::kNone, "raw"},
      {"an empty table", WithTable(0, 0, 0, 0), Sector(), 16 * mib, "a", Medium::kNone, "raw"},
      {"a fixed VHD of a disk", WithTable(0x80, 6, 63, 20000), VhdFooter(2), 16 * mib + 512, "a",
       Medium::kFixedDisk, "fixed-vhd"},
      {"a fixed VHD of a diskette", Sector(), VhdFooter(2), 1474560 + 512, "a", Medium::kDiskette,
       "fixed-vhd"},
      {"a dynamic VHD (the programs refuse it themselves)", Magic("conectix"), VhdFooter(3),
       3 * mib, "a", Medium::kFixedDisk, "dynamic-vhd"},
      {"ImageDisk", Magic("IMD 1.18: 01/01/2000"), Sector(), 50000, "a", Medium::kDiskette, "imd"},
      {"TeleDisk", Magic(std::string("TD\0\x3d\x15", 5)), Sector(), 50000, "a", Medium::kDiskette,
       "teledisk"},
      {"TeleDisk, advanced compression", Magic(std::string("td\0\x3d\x15", 5)), Sector(), 50000,
       "a", Medium::kDiskette, "teledisk"},
      {"CopyQM", Magic("CQ\x14"), Sector(), 50000, "a", Medium::kDiskette, "copyqm"},
      {"CFI, told by its name", Sector(), Sector(), 50000, "x/A.CFI", Medium::kDiskette, "cfi"},
      {"no mark and an odd size", Sector(), Sector(), 50000, "a.img", Medium::kNone, "raw"},
      {"zero bytes", {}, {}, 0, "a.img", Medium::kNone, ""},
      {"shorter than a sector", Bytes(100, 0xF6), {}, 100, "a.img", Medium::kNone, "raw"},
  };
  for (const Case& c : cases) {
    const Probe p = ProbeBytes(c.head, c.tail, c.size, c.name);
    EXPECT_EQ(p.medium, c.medium) << c.what;
    EXPECT_EQ(p.format, c.format) << c.what;
    // Holds both ways: a refusal must give a reason, and a recognised image must give none.
    EXPECT_EQ(p.medium == Medium::kNone, !p.reason.empty()) << c.what << ": " << p.reason;
  }
}

// A dump of an odd size is a diskette when its boot sector's parameter block is sane.
TEST(Probe, OddSizedDumpWithADisketteBootSector) {
  testsupport::TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "f.img", 360);
  // Cuts 368640 bytes to 300000, no longer a 360K size, but leaves the boot sector whole.
  testsupport::MustRun("truncate -s 300000 " + testsupport::Quote(floppy));
  EXPECT_EQ(ProbeFile(floppy).medium, Medium::kDiskette);
  Bytes boot = testsupport::ReadSector(floppy, 0);
  // The field is the low-high pair at bytes 11 and 12, so 512 is 00 02 and clearing the high byte
  // makes it 0. The file's length is unchanged, so only this field can turn the verdict.
  boot[12] = 0;  // 0 bytes per sector
  testsupport::WriteSector(floppy, 0, boot);
  EXPECT_EQ(ProbeFile(floppy).medium, Medium::kNone);
}

TEST(Probe, RealImagesAndGzip) {
  testsupport::TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "disk.img", 16);
  EXPECT_EQ(ProbeFile(disk).medium, Medium::kFixedDisk);
  const std::string floppy = testsupport::MakeDiskette(dir, "f.img", 720);
  // qemu-img rounds a VHD up to a geometry of its own: 720K become 737,280 + 1,536 bytes.
  testsupport::MustRun("qemu-img convert -q -f raw -O vpc -o subformat=fixed " +
                       testsupport::Quote(floppy) + " " + testsupport::Quote(dir.File("f.vhd")));
  const Probe vhd = ProbeFile(dir.File("f.vhd"));
  EXPECT_EQ(vhd.medium, Medium::kDiskette);
  EXPECT_EQ(vhd.format, "fixed-vhd");
  testsupport::MustRun("gzip -k " + testsupport::Quote(floppy) + " " + testsupport::Quote(disk));
  // The medium is that of the content, while the format names the outer wrapping.
  const Probe zf = ProbeFile(floppy + ".gz");
  EXPECT_EQ(zf.medium, Medium::kDiskette);
  EXPECT_EQ(zf.format, "gzip");
  EXPECT_EQ(ProbeFile(disk + ".gz").medium, Medium::kFixedDisk);
  // The gzip header with the stored name "f.img" takes 16 bytes, so the mark survives but only 4
  // bytes of compressed data follow.
  testsupport::MustRun("head -c 20 " + testsupport::Quote(floppy + ".gz") + " > " +
                       testsupport::Quote(dir.File("cut.gz")));
  EXPECT_EQ(ProbeFile(dir.File("cut.gz")).medium, Medium::kNone);
  EXPECT_EQ(ProbeFile(dir.path().string()).reason, "a directory, not an image");
  EXPECT_NE(ProbeFile(dir.File("missing")).reason.find("cannot open"), std::string::npos);
}

// A diskette archive compressed with gzip is served by the programs as it is bare, so it is an
// image, not "not a diskette size" (CFI, which has no header, by its name).
TEST(Probe, DisketteArchivesInsideGzip) {
  testsupport::TempDir dir;
  const std::string floppy = testsupport::MakeDiskette(dir, "f.img", 720);
  // Each type serves as both dsktrans format and file extension, so CFI is probed as "f.cfi.gz"
  // and its name must be read beneath the ".gz".
  for (const char* type : {"imd", "tele", "qm", "cfi"}) {
    const std::string container = dir.File(std::string("f.") + type);
    testsupport::MustRun("dsktrans -itype raw -otype " + std::string(type) + " " +
                         testsupport::Quote(floppy) + " " + testsupport::Quote(container) +
                         " >/dev/null");
    testsupport::MustRun("gzip -k " + testsupport::Quote(container));
    const Probe p = ProbeFile(container + ".gz");
    EXPECT_EQ(p.medium, Medium::kDiskette) << type << ": " << p.reason;
    EXPECT_EQ(p.format, "gzip") << type;
  }
}

TEST(Probe, NamesOfImagesAndMemory) {
  for (const char* name : {"a.img", "B.IMA", "x.vhd", "x.td0", "x.IMD", "x.img.gz", "x.cfi"}) {
    EXPECT_TRUE(HasImageExtension(name)) << name;
  }
  // An extension needs its dot, must match whole, and is the last one: "a.img.mem" is a memory
  // name despite the ".img" within.
  for (const char* name : {"a.txt", "img", "a.bin", "a.img.mem", "a.imgx"}) {
    EXPECT_FALSE(HasImageExtension(name)) << name;
  }
  EXPECT_TRUE(HasMemoryExtension("ram.MEM"));
  EXPECT_FALSE(HasMemoryExtension("ram.bin"));
}

}  // namespace
}  // namespace scan
