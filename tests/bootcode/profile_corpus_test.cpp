// Clean boot code made by real tools and by this project, profiled over the images they made: how
// each ends and what it prints, and that none of it is taken for a resident program.
#include <gtest/gtest.h>

#include <functional>

#include "bootcode/profile_plain.h"
#include "tests/boot/boot_images.h"
#include "tests/bootcode/profile_support.h"
#include "tests/support/images.h"

namespace profiletest {
namespace {

using bootcode::End;
using boottest::Template;
using testsupport::Quote;
using testsupport::TempDir;

constexpr std::uint8_t kDiskette = 0x00;
constexpr std::uint8_t kFixedDisk = 0x80;
constexpr std::uint32_t kRelocatedMbr = 0x0600;

// A record to boot: the image, where the record stands in it, and the drive it boots as.
struct Boot {
  std::string path;
  std::uint64_t record_lba = 0;
  std::uint8_t drive = kDiskette;
};

// Changes sector `lba` of `path` in place.
void Patch(const std::string& path, std::uint64_t lba,
           const std::function<void(std::vector<std::uint8_t>&)>& change) {
  std::vector<std::uint8_t> sector = testsupport::ReadSector(path, lba);
  change(sector);
  testsupport::WriteSector(path, lba, sector);
}

std::uint8_t& BootIndicator(std::vector<std::uint8_t>& mbr) {
  return mbr[pc::layout::kPartitionTable + pc::layout::kPartitionBootIndicator];
}

Boot MkfsDiskette(const TempDir& dir, unsigned kb) {
  return {testsupport::MakeDiskette(dir, "diskette.img", kb), 0, kDiskette};
}
Boot MkfsPartition(const TempDir& dir, unsigned mb, bool fat32) {
  return {testsupport::MakeFixedDisk(dir, "fixed.img", mb, fat32),
          testsupport::kFixedDiskPartitionStart, kFixedDisk};
}
// sfdisk's table over a zeroed sector 0: no code at all.
Boot SfdiskMbr(const TempDir& dir) {
  return {testsupport::MakeFixedDisk(dir, "fixed.img", 16), 0, kFixedDisk};
}
Boot SyslinuxMbr(const TempDir& dir) {
  Boot boot = SfdiskMbr(dir);
  testsupport::MustRun("dd if=/usr/lib/syslinux/mbr/mbr.bin of=" + Quote(boot.path) +
                       " bs=440 count=1 conv=notrunc status=none");
  return boot;
}
Boot InstallMbr(const TempDir& dir) {
  Boot boot = SfdiskMbr(dir);
  testsupport::MustRun("install-mbr -f " + Quote(boot.path));
  return boot;
}
// trawler's master boot program over the sfdisk table, its DOS 4 record in the partition.
Boot MasterBoot(const TempDir& dir) {
  return {boottest::MakeBootFixedDisk(dir, Template::kV4), 0, kFixedDisk};
}
Boot WithoutActivePartition(Boot boot) {
  Patch(boot.path, 0, [](std::vector<std::uint8_t>& mbr) { BootIndicator(mbr) = 0; });
  return boot;
}
Boot WithTwoActivePartitions(Boot boot) {
  Patch(boot.path, 0, [](std::vector<std::uint8_t>& mbr) {
    mbr[pc::layout::kPartitionTable + pc::layout::kPartitionEntrySize] =
        pc::layout::kBootIndicatorActive;
  });
  return boot;
}
// The active entry's C/H/S moved to cylinder 1000, far past the 16 MiB disk.
Boot WithPartitionOffTheDisk(Boot boot) {
  Patch(boot.path, 0, [](std::vector<std::uint8_t>& mbr) {
    pc::layout::WriteChs(mbr, pc::layout::kPartitionTable + pc::layout::kPartitionStartHead,
                         {1000, 0, 1});
  });
  return boot;
}
Boot WithUnsignedPartitionRecord(Boot boot) {
  Patch(boot.path, testsupport::kFixedDiskPartitionStart,
        [](std::vector<std::uint8_t>& record) { record[pc::layout::kBootSignature] = 0; });
  return boot;
}
Boot TrawlerDiskette(const TempDir& dir, Template kind, bool system_files) {
  return {boottest::MakeBootDiskette(dir, 1440, kind, system_files), 0, kDiskette};
}
Boot TrawlerPartition(const TempDir& dir) {
  return {boottest::MakeBootFixedDisk(dir, Template::kV4), testsupport::kFixedDiskPartitionStart,
          kFixedDisk};
}

const std::string kMkfsMessage =
    "This is not a bootable disk.  Please insert a bootable floppy and\r\n"
    "press any key to try again ... \r\n";
const std::string kNonSystemV3 =
    "\r\nNon-System disk or disk error\r\nReplace and strike any key when ready\r\n";
const std::string kNonSystemV4 =
    "\r\nNon-System disk or disk error\r\nReplace and press any key when ready\r\n";

struct CorpusCase {
  const char* name;
  std::function<Boot(const TempDir&)> make;
  End end;
  std::string text;
  std::vector<std::uint32_t> copies;  // linear addresses
  std::string end_at;                 // checked when not empty
};
void PrintTo(const CorpusCase& c, std::ostream* os) {
  *os << c.name;
}

class Corpus : public testing::TestWithParam<CorpusCase> {};

TEST_P(Corpus, EndsAsItsCodeDoesAndIsNotResident) {
  const CorpusCase& c = GetParam();
  TempDir dir;
  const Boot boot = c.make(dir);
  const std::vector<std::uint8_t> record = testsupport::ReadSector(boot.path, boot.record_lba);
  const ImageDisk disk(boot.path, boot.drive == kFixedDisk ? FixedDiskGeometry(boot.path)
                                                           : DisketteGeometry(boot.path));
  const bootcode::Behaviour b = bootcode::Profile(record, disk.access(), boot.drive);
  EXPECT_EQ(b.end, c.end) << bootcode::EndName(b.end) << ": " << b.end_text;
  EXPECT_EQ(b.text, c.text) << bootcode::EscapedText(b.text);
  if (!c.end_at.empty()) {
    EXPECT_EQ(bootcode::Format(b.end_at), c.end_at);
  }
  std::vector<std::uint32_t> copies;
  for (const bootcode::SelfCopy& copy : b.copies) copies.push_back(copy.linear);
  EXPECT_EQ(copies, c.copies);
  EXPECT_FALSE(b.resident);
  EXPECT_EQ(b.base_memory_end_kb, b.base_memory_start_kb);
  EXPECT_EQ(b.disk_write_count, 0u);
  for (const bootcode::VectorChange& v : b.vectors)
    EXPECT_NE(v.kind, bootcode::VectorKind::kCode) << "vector " << int{v.number};
}

INSTANTIATE_TEST_SUITE_P(
    Tools, Corpus,
    testing::Values(
        CorpusCase{"MkfsFat12Diskette144",
                   [](const TempDir& d) { return MkfsDiskette(d, 1440); },
                   End::kKeyWait,
                   kMkfsMessage,
                   {},
                   ""},
        CorpusCase{"MkfsFat12Diskette360",
                   [](const TempDir& d) { return MkfsDiskette(d, 360); },
                   End::kKeyWait,
                   kMkfsMessage,
                   {},
                   ""},
        CorpusCase{"MkfsFat16Partition",
                   [](const TempDir& d) { return MkfsPartition(d, 16, false); },
                   End::kKeyWait,
                   kMkfsMessage,
                   {},
                   ""},
        CorpusCase{"MkfsFat32Partition",
                   [](const TempDir& d) { return MkfsPartition(d, 40, true); },
                   End::kKeyWait,
                   kMkfsMessage,
                   {},
                   ""},
        CorpusCase{"SfdiskEmptyMbr", SfdiskMbr, End::kZeroCode, "", {}, "0000:7C00"},
        CorpusCase{"SyslinuxMbr", SyslinuxMbr, End::kHandOver, "", {kRelocatedMbr}, "0000:7C00"},
        CorpusCase{"SyslinuxMbrWithoutActivePartition",
                   [](const TempDir& d) { return WithoutActivePartition(SyslinuxMbr(d)); },
                   End::kInt18,
                   "Missing operating system.\r\n",
                   {kRelocatedMbr},
                   ""},
        CorpusCase{"InstallMbr",
                   InstallMbr,
                   End::kHandOver,
                   "\rMBR \rMBR \r\n",
                   {kRelocatedMbr},
                   "0000:7C00"}),
    [](const testing::TestParamInfo<CorpusCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Project, Corpus,
    testing::Values(
        CorpusCase{"MasterBoot", MasterBoot, End::kHandOver, "", {kRelocatedMbr}, "0000:7C00"},
        CorpusCase{"MasterBootWithoutActivePartition",
                   [](const TempDir& d) { return WithoutActivePartition(MasterBoot(d)); },
                   End::kInt18,
                   "",
                   {kRelocatedMbr},
                   ""},
        CorpusCase{"MasterBootWithTwoActivePartitions",
                   [](const TempDir& d) { return WithTwoActivePartitions(MasterBoot(d)); },
                   End::kRepeatedState,
                   "Invalid partition table",
                   {kRelocatedMbr},
                   ""},
        CorpusCase{"MasterBootWithPartitionOffTheDisk",
                   [](const TempDir& d) { return WithPartitionOffTheDisk(MasterBoot(d)); },
                   End::kRepeatedState,
                   "Error loading operating system",
                   {kRelocatedMbr},
                   ""},
        CorpusCase{"MasterBootWithUnsignedPartitionRecord",
                   [](const TempDir& d) { return WithUnsignedPartitionRecord(MasterBoot(d)); },
                   End::kRepeatedState,
                   "Missing operating system",
                   {kRelocatedMbr},
                   ""},
        CorpusCase{"BootV3Diskette",
                   [](const TempDir& d) { return TrawlerDiskette(d, Template::kV3, true); },
                   End::kLoadedCode,
                   "",
                   {},
                   "0070:0000"},
        CorpusCase{"BootV4Diskette",
                   [](const TempDir& d) { return TrawlerDiskette(d, Template::kV4, true); },
                   End::kLoadedCode,
                   "",
                   {},
                   "0070:0000"},
        CorpusCase{"BootV3DisketteWithoutSystem",
                   [](const TempDir& d) { return TrawlerDiskette(d, Template::kV3, false); },
                   End::kKeyWait,
                   kNonSystemV3,
                   {},
                   ""},
        CorpusCase{"BootV4DisketteWithoutSystem",
                   [](const TempDir& d) { return TrawlerDiskette(d, Template::kV4, false); },
                   End::kKeyWait,
                   kNonSystemV4,
                   {},
                   ""},
        CorpusCase{"BootV4Partition", TrawlerPartition, End::kLoadedCode, "", {}, "0070:0000"}),
    [](const testing::TestParamInfo<CorpusCase>& info) { return info.param.name; });

}  // namespace
}  // namespace profiletest
