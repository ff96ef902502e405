// Boot test images built with mkfs.fat, sfdisk and mtools, and the records trawler would write.
#include "tests/boot/boot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/boot/harness/qemu.h"
#include "trawler/boot/templates.h"

namespace boottest {

namespace layout = trawler::boot;
using testsupport::Quote;

namespace {

Sector FromTemplate(std::span<const std::uint8_t> source, std::span<const std::uint8_t> formatted) {
  Sector record{};
  std::copy(source.begin(), source.end(), record.begin());
  std::copy_n(formatted.begin() + layout::kBpbOffset, layout::kBpbSize,
              record.begin() + layout::kBpbOffset);
  return record;
}

}  // namespace

Sector MakeV3Record(std::span<const std::uint8_t> formatted, std::uint8_t drive, bool io_sys) {
  Sector record = FromTemplate(trawler::BootTemplateV3, formatted);
  record[layout::kV3Drive] = drive;
  if (io_sys) std::memcpy(&record[layout::kV3SystemFile1], kIoSysNames, 22);
  return record;
}

Sector MakeV4Record(std::span<const std::uint8_t> formatted, bool io_sys) {
  Sector record = FromTemplate(trawler::BootTemplateV4, formatted);
  record[layout::kV4Drive] = 0x80;
  record[layout::kV4Head] = 0x00;
  record[layout::kV4ExtendedSignature] = 0x29;
  if (io_sys) std::memcpy(&record[layout::kV4SystemFile1], kIoSysNames, 22);
  return record;
}

Sector MakeMasterBootRecord(std::span<const std::uint8_t> old) {
  Sector record{};
  std::copy(trawler::MasterBootTemplate.begin(), trawler::MasterBootTemplate.end(), record.begin());
  std::copy(old.begin() + layout::kPartitionTable, old.begin() + layout::kBootSignature,
            record.begin() + layout::kPartitionTable);
  record[510] = 0x55;
  record[511] = 0xAA;
  return record;
}

std::uint32_t DataStart(std::span<const std::uint8_t> record) {
  std::uint32_t bytes_per_sector = Get16(record, layout::kBpbBytesPerSector);
  std::uint32_t root_sectors =
      (32 * Get16(record, layout::kBpbRootEntries) + bytes_per_sector - 1) / bytes_per_sector;
  return record[layout::kBpbFatCount] * Get16(record, layout::kBpbSectorsPerFat) +
         Get32(record, layout::kBpbHiddenSectors) + Get16(record, layout::kBpbReservedSectors) +
         root_sectors;
}

Geometry BpbGeometry(std::span<const std::uint8_t> record) {
  return Geometry{Get16(record, layout::kBpbSectorsPerTrack), Get16(record, layout::kBpbHeads)};
}

std::vector<std::uint8_t> TestSystemFile() {
  return testsupport::ReadFile(BOOT_TEST_SYSTEM_FILE);
}

std::vector<std::uint8_t> SecondSystemFile() {
  return std::vector<std::uint8_t>(700, 0xD0);
}

void CopySystemFiles(const std::string& image, std::uint64_t volume, const std::string& first,
                     const std::string& second) {
  testsupport::TempDir files;
  testsupport::WriteFile(files.File("first"), TestSystemFile());
  testsupport::WriteFile(files.File("second"), SecondSystemFile());
  std::string target = Quote(image + "@@" + std::to_string(volume));
  testsupport::MustRun("mcopy -i " + target + " " + Quote(files.File("first")) + " ::" + first);
  testsupport::MustRun("mcopy -i " + target + " " + Quote(files.File("second")) + " ::" + second);
  testsupport::MustRun("mattrib -i " + target + " +r +h +s ::" + first + " ::" + second);
}

namespace {

void InstallRecord(const std::string& image, std::uint64_t lba, Template kind, std::uint8_t drive,
                   bool io_sys) {
  std::vector<std::uint8_t> formatted = testsupport::ReadSector(image, lba);
  Sector record = kind == Template::kV3 ? MakeV3Record(formatted, drive, io_sys)
                                        : MakeV4Record(formatted, io_sys);
  testsupport::WriteSector(image, lba, record);
}

std::pair<std::string, std::string> Names(bool io_sys) {
  return io_sys ? std::pair<std::string, std::string>{"IO.SYS", "MSDOS.SYS"}
                : std::pair<std::string, std::string>{"IBMBIO.COM", "IBMDOS.COM"};
}

}  // namespace

std::string MakeBootDiskette(const testsupport::TempDir& dir, unsigned kb, Template kind,
                             bool system_files, bool io_sys) {
  std::string image = testsupport::MakeDiskette(dir, "diskette.img", kb);
  InstallRecord(image, 0, kind, 0x00, io_sys);
  if (system_files) {
    auto [first, second] = Names(io_sys);
    CopySystemFiles(image, 0, first, second);
  }
  return image;
}

std::string MakeBootFixedDisk(const testsupport::TempDir& dir, Template kind, bool io_sys) {
  std::string image = testsupport::MakeFixedDisk(dir, "fixed.img", 16);
  testsupport::WriteSector(image, 0, MakeMasterBootRecord(testsupport::ReadSector(image, 0)));
  InstallRecord(image, kPartitionStart, kind, 0x80, io_sys);
  auto [first, second] = Names(io_sys);
  CopySystemFiles(image, kPartitionStart * 512, first, second);
  return image;
}

std::string MakeOffsetVolume(const testsupport::TempDir& dir, std::uint32_t hidden,
                             Geometry geometry, unsigned kb, Template kind) {
  std::string image = dir.File("volume.img");
  testsupport::MakeSparseFile(image, (std::uint64_t{hidden} + kb * 2) * 512);
  testsupport::MustRun("mkfs.fat --invariant -i 12345678 -F 12 --offset " + std::to_string(hidden) +
                       " -h " + std::to_string(hidden) + " -g " + std::to_string(geometry.heads) +
                       "/" + std::to_string(geometry.sectors_per_track) + " " + Quote(image) + " " +
                       std::to_string(kb) + " >/dev/null");
  InstallRecord(image, hidden, kind, 0x80, false);
  CopySystemFiles(image, std::uint64_t{hidden} * 512, "IBMBIO.COM", "IBMDOS.COM");
  return image;
}

}  // namespace boottest
