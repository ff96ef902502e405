// Boot test images built with mkfs.fat, sfdisk and mtools, and the records trawler would write.
#include "tests/boot/boot_images.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/layout/bpb.h"
#include "tests/boot/harness/qemu.h"
#include "tests/support/system_file.h"
#include "trawler/boot/templates.h"
#include "trawler/boot_rebuild.h"
#include "trawler/partition_repair.h"

namespace boottest {

namespace layout = trawler::boot;
using testsupport::Quote;

// Input beyond the size of the buffer is dropped, and a shorter `old` leaves zeros in the rest of
// it, so neither length reads or writes out of bounds.
Sector MakeMasterBootRecord(std::span<const std::uint8_t> old) {
  pc::SectorBuffer table{};
  std::copy_n(old.begin(), std::min(old.size(), table.size()), table.begin());
  return trawler::BuildPartitionRecord(table);
}

std::uint32_t DataStart(std::span<const std::uint8_t> record) {
  const pc::layout::Bpb b = pc::layout::ReadBpb(record);
  // Rounds up, so that a partly used last sector counts whole: 112 entries of 32 bytes in 512-byte
  // sectors give (3584 + 511) / 512 = 7. The BPB's sector size is the divisor and must not be 0.
  std::uint32_t root_sectors =
      (layout::kDirEntrySize * b.root_entries + b.bytes_per_sector - 1) / b.bytes_per_sector;
  // With the hidden sectors in the sum, the result counts from the start of the disk and not from
  // the start of the volume.
  return std::uint32_t{b.fat_count} * b.sectors_per_fat + b.hidden + b.reserved_sectors +
         root_sectors;
}

Geometry BpbGeometry(std::span<const std::uint8_t> record) {
  const pc::layout::Bpb b = pc::layout::ReadBpb(record);
  return Geometry{b.sectors_per_track, b.heads};
}

std::vector<std::uint8_t> TestSystemFile() {
  return testsupport::ReadFile(testsupport::SystemFilePath());
}

std::vector<std::uint8_t> SecondSystemFile() {
  return std::vector<std::uint8_t>(700, 0xD0);
}

// mtools finds the FAT and the root directory through the BPB at `volume`, so the volume must be
// formatted, and its boot record valid, before this runs.
void CopySystemFiles(const std::string& image, std::uint64_t volume, const std::string& first,
                     const std::string& second) {
  testsupport::TempDir files;
  testsupport::WriteFile(files.File("first"), TestSystemFile());
  testsupport::WriteFile(files.File("second"), SecondSystemFile());
  std::string target = Quote(image + "@@" + std::to_string(volume));
  // The order of the copies matters: on a fresh volume the first file takes the first root entry
  // and the first data sectors, which is where the boot record looks for it.
  testsupport::MustRun("mcopy -i " + target + " " + Quote(files.File("first")) + " ::" + first);
  testsupport::MustRun("mcopy -i " + target + " " + Quote(files.File("second")) + " ::" + second);
  testsupport::MustRun("mattrib -i " + target + " +r +h +s ::" + first + " ::" + second);
}

namespace {

// Puts the record trawler builds (BuildBootRecord) in place of the one mkfs.fat wrote at `lba`,
// with the parameters DOS would report: the formatted BPB, a fixed disk's device type when
// `fixed`.
void InstallRecord(const std::string& image, std::uint64_t lba, Template kind, bool fixed,
                   bool io_sys) {
  // Read before the write below replaces the whole sector: the BPB that mkfs.fat made reaches the
  // new record only by way of `params`.
  const std::vector<std::uint8_t> formatted = testsupport::ReadSector(image, lba);
  trawler::DeviceParams params{};
  std::copy_n(formatted.begin() + layout::kBpbOffset, layout::kBpbSize,
              params.begin() + pc::kDeviceParamsBpb);
  params[pc::kDeviceParamsType] = fixed ? pc::kDeviceTypeFixedDisk : 0;
  testsupport::WriteSector(image, lba,
                           trawler::BuildBootRecord(kind == Template::kV4, params, io_sys));
}

std::pair<std::string, std::string> Names(bool io_sys) {
  return io_sys ? std::pair<std::string, std::string>{"IO.SYS", "MSDOS.SYS"}
                : std::pair<std::string, std::string>{"IBMBIO.COM", "IBMDOS.COM"};
}

}  // namespace

std::string MakeBootDiskette(const testsupport::TempDir& dir, unsigned kb, Template kind,
                             bool system_files, bool io_sys) {
  std::string image = testsupport::MakeDiskette(dir, "diskette.img", kb);
  InstallRecord(image, 0, kind, false, io_sys);
  if (system_files) {
    auto [first, second] = Names(io_sys);
    CopySystemFiles(image, 0, first, second);
  }
  return image;
}

std::string MakeBootFixedDisk(const testsupport::TempDir& dir, Template kind, bool io_sys) {
  std::string image = testsupport::MakeFixedDisk(dir, "fixed.img", 16);
  // Sector 0 is read back first so that the partition table goes into the new record.
  testsupport::WriteSector(image, 0, MakeMasterBootRecord(testsupport::ReadSector(image, 0)));
  InstallRecord(image, kPartitionStart, kind, true, io_sys);
  auto [first, second] = Names(io_sys);
  // InstallRecord counts in sectors, CopySystemFiles in bytes, hence the factor of 512.
  CopySystemFiles(image, kPartitionStart * 512, first, second);
  return image;
}

std::string MakeOffsetVolume(const testsupport::TempDir& dir, std::uint32_t hidden,
                             Geometry geometry, unsigned kb, Template kind) {
  std::string image = dir.File("volume.img");
  // One KB is two sectors: 20400 hidden sectors and 1024 KB make 22448 sectors, or 11493376 bytes.
  // The 64-bit sum keeps a large `hidden` from wrapping when it is turned into bytes.
  testsupport::MakeSparseFile(image, (std::uint64_t{hidden} + kb * 2) * 512);
  // `--offset` places the file system in the image, while `-h` only stores the hidden sector count
  // in the BPB. Both need the same value, or the program would compute disk addresses that miss
  // the volume.
  testsupport::MustRun("mkfs.fat --invariant -i 12345678 -F 12 --offset " + std::to_string(hidden) +
                       " -h " + std::to_string(hidden) + " -g " + std::to_string(geometry.heads) +
                       "/" + std::to_string(geometry.sectors_per_track) + " " + Quote(image) + " " +
                       std::to_string(kb) + " >/dev/null");
  InstallRecord(image, hidden, kind, true, false);
  CopySystemFiles(image, std::uint64_t{hidden} * 512, "IBMBIO.COM", "IBMDOS.COM");
  return image;
}

}  // namespace boottest
