// The clean DOS boot record: a template by DOS version, the BPB DOS reports, the system names.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/api/bios.h"
#include "trawler/boot/templates.h"

namespace trawler {

// The block that generic IOCTL "get device parameters" fills (offsets in platform/api/bios.h).
using DeviceParams = std::array<std::uint8_t, pc::kDeviceParamsSize>;

// Boot record layout shared by both templates, from the layout the boot programs are built with.
// The 25 BPB bytes stand at kBootBpbOffset as they do in DeviceParams.
inline constexpr std::size_t kBootBpbOffset = boot::kBpbOffset;
inline constexpr std::size_t kSystemNameLength = boot::kDirNameSize;  // "IO      SYS"
static_assert(boot::kBpbSize == pc::kBpbSize);

// BootTemplateV3 (DOS before 4.00): the BIOS drive byte and the two system file names.
inline constexpr std::size_t kV3DriveOffset = boot::kV3Drive;
inline constexpr std::size_t kV3SystemNamesOffset = boot::kV3SystemFile1;
static_assert(kV3SystemNamesOffset + 2 * kSystemNameLength < kV3DriveOffset);

// BootTemplateV4 (DOS 4.00 and later): the extended fields after the BPB, and the names.
inline constexpr std::size_t kV4DriveOffset = boot::kV4Drive;
inline constexpr std::size_t kV4ReservedOffset = boot::kV4Head;
inline constexpr std::size_t kV4ExtendedSignatureOffset = boot::kV4ExtendedSignature;
inline constexpr std::size_t kV4SystemNamesOffset = boot::kV4SystemFile1;
static_assert(kV4SystemNamesOffset + 2 * kSystemNameLength < boot::kBootSignature);
inline constexpr std::uint8_t kExtendedBootSignature = 0x29;

// The first version whose boot record carries the extended fields.
inline constexpr std::uint16_t kVersion4Word = 0x0400;

// The BIOS drive byte of a fixed disk and of a diskette.
inline constexpr std::uint8_t kBootDriveFixed = 0x80;
inline constexpr std::uint8_t kBootDriveDiskette = 0x00;

// IO.SYS and MSDOS.SYS in directory form, one after the other: the system files of MS-DOS.
inline constexpr std::string_view SystemFileNames = "IO      SYSMSDOS   SYS";
static_assert(SystemFileNames.size() == 2 * kSystemNameLength);

// The name that find first returns for the first system file of MS-DOS.
inline constexpr std::string_view kMsDosFirstSystemFile = "IO.SYS";

// The attribute mask of the root search: read-only, hidden, system, label, directory, archive.
inline constexpr std::uint16_t kSearchAllEntries = 0x3F;

// Sets the special-functions byte to 1 (the medium now in the drive) and issues INT 21h AX=440Dh,
// CH=08h, CL=60h for drive index `drive` (0 = A:). True when DOS accepted it.
bool GetDeviceParameters(std::uint16_t drive, DeviceParams& params);

// The record RebuildBootRecord writes: the template of the version, the BPB of `params`, the
// drive fields, and IO.SYS / MSDOS.SYS in place of the IBM names when `io_sys_first`.
pc::SectorBuffer BuildBootRecord(bool version4, const DeviceParams& params, bool io_sys_first);

// Builds and writes (AbsoluteWrite, sector 0) a clean boot record for drive index `drive`. False,
// with nothing written, when DOS does not report the drive's parameters or the write fails.
bool RebuildBootRecord(std::uint16_t drive);

}  // namespace trawler
