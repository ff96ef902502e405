// The built-in catalogue against the field's tools: each makes its record here, on an image of
// its own, and the catalogue must name it; one program on other sizes and with other options gets
// the one name. trawler's records come from its own writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "bootcode/catalogue.h"
#include "platform/layout/diskette_formats.h"
#include "tests/support/images.h"
#include "trawler/boot_rebuild.h"
#include "trawler/partition_repair.h"

namespace {

using bootcode::CodeKind;
using bootcode::RecordKind;
using testsupport::Quote;
using testsupport::TempDir;

constexpr const char* kMkfsFat12 = "mkfs.fat 4.2 FAT12/16 boot code";
constexpr const char* kMkfsFat32 = "mkfs.fat 4.2 FAT32 boot code";
constexpr const char* kMformat = "mformat 4.0.32 boot code";
constexpr const char* kSyslinux = "syslinux 6.04 FAT boot record";
constexpr const char* kInstallMbr = "install-mbr 1.2.1";
constexpr const char* kGrub = "GRUB 2.06 boot.img";
constexpr const char* kMkntfs = "mkntfs 2022.10.3 boot code";

// A disk of 8 MiB with one active FAT16 partition in sfdisk's table (and its random disk
// signature), at $IMG.
constexpr const char* kPartitionedDisk =
    "truncate -s 8M \"$IMG\" && printf 'label: dos\\nstart=2048, type=6, bootable\\n' | "
    "sfdisk -q \"$IMG\" && ";
constexpr const char* kSyslinuxMbrs = "/usr/lib/syslinux/mbr/";
constexpr const char* kGrubBootImage = "/usr/lib/grub/i386-pc/boot.img";

struct ToolCase {
  std::string label;     // the test's name
  std::string commands;  // sh commands that leave the image at $IMG
  RecordKind kind;       // what sector 0 is read as
  CodeKind expected;
  std::string name;  // for a known record
};

void PrintTo(const ToolCase& c, std::ostream* out) {
  *out << c.label;
}

std::string Mkfs(const std::string& options, unsigned kb) {
  return "mkfs.fat -C " + options + " \"$IMG\" " + std::to_string(kb) + " >/dev/null";
}

std::vector<ToolCase> ToolCases() {
  std::vector<ToolCase> cases;
  const auto add = [&](std::string label, std::string commands, RecordKind kind, std::string name) {
    cases.push_back(
        {std::move(label), std::move(commands), kind, CodeKind::Known, std::move(name)});
  };
  for (const pc::layout::DisketteFormat& format : pc::layout::kDisketteFormats) {
    std::string size;
    for (char c : format.name) size += c == '.' ? '_' : c;
    add("MkfsFat12_" + size, Mkfs("-F 12", format.kilobytes), RecordKind::BootRecord, kMkfsFat12);
    add("MkfsFat32_" + size, Mkfs("-F 32", format.kilobytes), RecordKind::BootRecord, kMkfsFat32);
  }
  add("MkfsFat16_16M", Mkfs("-F 16", 16384), RecordKind::BootRecord, kMkfsFat12);
  add("MkfsFat16_32M", Mkfs("-F 16", 32768), RecordKind::BootRecord, kMkfsFat12);
  add("MkfsFat32_64M", Mkfs("-F 32", 65536), RecordKind::BootRecord, kMkfsFat32);
  // --mbr writes a partition table and a disk signature into the boot record, which is then the
  // disk's partition record as well.
  add("MkfsFat16MbrAsBootRecord", Mkfs("-F 16 --mbr=y", 32768), RecordKind::BootRecord, kMkfsFat12);
  add("MkfsFat16MbrAsPartitionRecord", Mkfs("-F 16 --mbr=y", 32768), RecordKind::PartitionRecord,
      kMkfsFat12);
  add("MkfsFat12Mbr", Mkfs("-F 12 --mbr=y", 1440), RecordKind::PartitionRecord, kMkfsFat12);
  add("MkfsFat32Mbr", Mkfs("-F 32 --mbr=y", 65536), RecordKind::PartitionRecord, kMkfsFat32);

  for (unsigned kb : {360u, 720u, 1440u}) {
    add("Mformat" + std::to_string(kb) + "K",
        "mformat -C -i \"$IMG\" -f " + std::to_string(kb) + " ::", RecordKind::BootRecord,
        kMformat);
  }

  for (unsigned kb : {720u, 1440u}) {
    add("Syslinux" + std::to_string(kb) + "K", Mkfs("", kb) + " && syslinux --install \"$IMG\"",
        RecordKind::BootRecord, kSyslinux);
  }
  add("SyslinuxFat16", Mkfs("-F 16", 16384) + " && syslinux --install \"$IMG\"",
      RecordKind::BootRecord, kSyslinux);
  add("SyslinuxRaid", Mkfs("", 1440) + " && syslinux --install --raid \"$IMG\"",
      RecordKind::BootRecord, kSyslinux);
  const std::string mbrs = kSyslinuxMbrs;
  add("SyslinuxMbr",
      kPartitionedDisk + ("dd if=" + mbrs + "mbr.bin of=\"$IMG\" bs=440 count=1 conv=notrunc"),
      RecordKind::PartitionRecord, "syslinux 6.04 MBR");
  add("SyslinuxGptMbr",
      kPartitionedDisk + ("dd if=" + mbrs + "gptmbr.bin of=\"$IMG\" bs=440 count=1 conv=notrunc"),
      RecordKind::PartitionRecord, "syslinux 6.04 GPT MBR");
  // altmbr.bin boots the partition whose number stands in the byte after its code.
  for (const char* partition : {"1", "4"}) {
    add(std::string("SyslinuxAltMbrPartition") + partition,
        kPartitionedDisk +
            ("dd if=" + mbrs + "altmbr.bin of=\"$IMG\" bs=439 count=1 conv=notrunc") +
            " && printf '\\00" + partition + "' | dd of=\"$IMG\" bs=1 seek=439 conv=notrunc",
        RecordKind::PartitionRecord, "syslinux 6.04 altmbr");
  }

  const std::pair<const char*, const char*> install_mbr_options[] = {
      {"Defaults", ""},
      {"Timeout", "-t 36"},
      {"InterruptAndPartition", "-i a -p 2"},
      {"ChoicesAndDrive", "-e 12F -d 0x81"},
      {"Y2kFix", "-y"},
      {"Y2kFixAndTimeout", "-y -t 90"},
  };
  for (const auto& [label, options] : install_mbr_options) {
    add(std::string("InstallMbr") + label,
        kPartitionedDisk + std::string("install-mbr ") + options + " \"$IMG\"",
        RecordKind::PartitionRecord, kInstallMbr);
  }

  const std::string grub = kGrubBootImage;
  add("GrubBootImage", "cp " + grub + " \"$IMG\"", RecordKind::PartitionRecord, kGrub);
  // As grub-bios-setup leaves it on a fixed disk (it will not install onto an image file here):
  // the disk's own BPB area, signature and table kept, core.img's sector (2048) written in, the
  // drive check's jump replaced by two NOPs.
  add("GrubInstalledOnADisk",
      kPartitionedDisk +
          ("dd if=" + grub + " of=\"$IMG\" bs=1 count=3 conv=notrunc && dd if=" + grub +
           " of=\"$IMG\" bs=1 skip=90 seek=90 count=350 conv=notrunc") +
          " && printf '\\000\\010\\000\\000' | dd of=\"$IMG\" bs=1 seek=92 conv=notrunc"
          " && printf '\\220\\220' | dd of=\"$IMG\" bs=1 seek=102 conv=notrunc",
      RecordKind::PartitionRecord, kGrub);
  // And over a partition's boot record: the BPB of the FAT volume under it.
  add("GrubInstalledOnAVolume",
      Mkfs("-F 16", 16384) +
          (" && dd if=" + grub + " of=\"$IMG\" bs=1 count=3 conv=notrunc && dd if=" + grub +
           " of=\"$IMG\" bs=1 skip=90 seek=90 count=350 conv=notrunc"),
      RecordKind::BootRecord, kGrub);

  for (unsigned mb : {2u, 16u}) {
    add("Mkntfs" + std::to_string(mb) + "M",
        "truncate -s " + std::to_string(mb) + "M \"$IMG\" && mkntfs -q -F -f \"$IMG\" >/dev/null",
        RecordKind::BootRecord, kMkntfs);
  }

  // sfdisk writes a table and no program at all.
  cases.push_back({"SfdiskEmptyCode", std::string(kPartitionedDisk) + "true",
                   RecordKind::PartitionRecord, CodeKind::Empty, ""});
  return cases;
}

class ToolRecord : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolRecord, IsNamedByTheCatalogue) {
  const ToolCase& c = GetParam();
  TempDir dir;
  const std::string image = dir.File("disk.img");
  testsupport::MustRun("IMG=" + Quote(image) + "; " + c.commands + " 2>&1");
  const std::vector<std::uint8_t> sector = testsupport::ReadSector(image, 0);
  ASSERT_EQ(sector.size(), pc::layout::kSectorSize);
  const bootcode::Identification id = bootcode::Catalogue::Builtin().Identify(
      bootcode::Sector(sector.data(), sector.size()), c.kind);
  EXPECT_EQ(id.kind, c.expected) << bootcode::CodeKindName(id.kind) << " " << id.family << " "
                                 << id.sha256;
  EXPECT_EQ(id.name.value_or(""), c.name);
  EXPECT_EQ(id.sha256.size(), 64u);
}

INSTANTIATE_TEST_SUITE_P(Tools, ToolRecord, testing::ValuesIn(ToolCases()),
                         [](const testing::TestParamInfo<ToolCase>& info) {
                           return info.param.label;
                         });

// trawler's writers: the partition record it repairs over sfdisk's table, and the boot records it
// rebuilds for each version of DOS, with IBM's names or MS-DOS's, on a diskette and a fixed disk.
TEST(TrawlerRecords, AreNamedByTheCatalogue) {
  const bootcode::Catalogue catalogue = bootcode::Catalogue::Builtin();
  TempDir dir;
  const std::string disk = dir.File("disk.img");
  testsupport::MustRun("IMG=" + Quote(disk) + "; " + kPartitionedDisk + "true");
  pc::SectorBuffer old{};
  const std::vector<std::uint8_t> first = testsupport::ReadSector(disk, 0);
  std::copy(first.begin(), first.end(), old.begin());
  const pc::SectorBuffer partition_record = trawler::BuildPartitionRecord(old);
  const bootcode::Identification mbr =
      catalogue.Identify(partition_record, RecordKind::PartitionRecord);
  EXPECT_EQ(mbr.name.value_or("unknown"), "trawler master boot record");

  const std::string diskette = testsupport::MakeDiskette(dir, "a.img", 1440);
  const std::vector<std::uint8_t> boot = testsupport::ReadSector(diskette, 0);
  for (const std::uint8_t type : {std::uint8_t{0}, std::uint8_t{pc::kDeviceTypeFixedDisk}}) {
    trawler::DeviceParams params{};
    params[pc::kDeviceParamsType] = type;
    std::copy_n(boot.begin() + pc::layout::kBpbOffset, pc::layout::kBpbSize,
                params.begin() + pc::kDeviceParamsBpb);
    for (const bool version4 : {false, true}) {
      for (const bool io_sys_first : {false, true}) {
        SCOPED_TRACE(testing::Message() << "type " << int{type} << " version 4 " << version4
                                        << " IO.SYS " << io_sys_first);
        const pc::SectorBuffer record = trawler::BuildBootRecord(version4, params, io_sys_first);
        const bootcode::Identification id = catalogue.Identify(record, RecordKind::BootRecord);
        EXPECT_EQ(id.name.value_or("unknown"), version4
                                                   ? "trawler boot record for DOS 4.00 and later"
                                                   : "trawler boot record for DOS before 4.00");
      }
    }
  }
}

}  // namespace
