// Boot test images: records built from trawler's templates the way trawler fills them in, on
// diskettes and fixed disks formatted by mkfs.fat, with the test's own system file.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/api/bios.h"
#include "tests/boot/bios_emulator.h"
#include "tests/support/images.h"

namespace boottest {

using Sector = std::array<std::uint8_t, 512>;

inline constexpr std::uint64_t kPartitionStart = testsupport::kFixedDiskPartitionStart;
// The geometry testsupport::MakeFixedDisk formats for.
inline constexpr Geometry kFixedDiskGeometry{testsupport::kFixedDiskSectorsPerTrack,
                                             testsupport::kFixedDiskHeads};

using pc::Get16;
using pc::Get32;
using pc::Put16;
using pc::Put32;

// The partition record trawler builds over the partition table of `old` (BuildPartitionRecord).
Sector MakeMasterBootRecord(std::span<const std::uint8_t> old);

// First data sector from a boot record's BPB: FATs x sectors per FAT + hidden + reserved + root
// directory sectors, in 32 bits.
std::uint32_t DataStart(std::span<const std::uint8_t> record);

// Geometry from a boot record's BPB.
Geometry BpbGeometry(std::span<const std::uint8_t> record);

// The test's system file (tests/support/system_file.asm): 4000 bytes in 8 sectors.
std::vector<std::uint8_t> TestSystemFile();
// Content for the second system file.
std::vector<std::uint8_t> SecondSystemFile();

// Copies the two system files as the first two root entries of the FAT volume at byte offset
// `volume` of the image (names in 8.3 form, such as "IBMBIO.COM").
void CopySystemFiles(const std::string& image, std::uint64_t volume, const std::string& first,
                     const std::string& second);

enum class Template { kV3, kV4 };

// A 1.44 MB or 360 KB (`kb`) diskette with the record of `kind` as trawler writes it for a
// diskette; with `system_files`, IBMBIO.COM and IBMDOS.COM (or IO.SYS and MSDOS.SYS) on it.
std::string MakeBootDiskette(const testsupport::TempDir& dir, unsigned kb, Template kind,
                             bool system_files, bool io_sys = false);
// A 16 MiB fixed disk: MasterBootTemplate over the sfdisk table (its C/H/S set for 16 x 63), the
// record of `kind` at the start of the active partition (drive byte 80h), and the system files.
std::string MakeBootFixedDisk(const testsupport::TempDir& dir, Template kind, bool io_sys = false);

// A FAT volume of `kb` KB that starts `hidden` sectors into a sparse image, formatted by mkfs.fat
// for `geometry`, with the record of `kind` (drive byte 80h) and the system files.  Returns the
// image; the record is at sector `hidden`.
std::string MakeOffsetVolume(const testsupport::TempDir& dir, std::uint32_t hidden,
                             Geometry geometry, unsigned kb, Template kind);

}  // namespace boottest
