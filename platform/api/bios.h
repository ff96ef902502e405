// The PC's disk and memory services (BIOS) and DOS services, as the three programs call them.
//
// Everything here acts on the machine the program runs on (see platform/api/program.h); results are
// values the way the real interrupts give them: a carry flag and a status byte or word.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Sector, partition table and BPB layouts (pc::layout), generated from layout/boot_sector.inc.
#include "platform/layout/boot_sector.h"
#include "platform/layout/chs.h"

namespace pc {

using layout::kSectorSize;
using SectorBuffer = std::array<std::uint8_t, kSectorSize>;

// Little-endian fields of sectors, memory and DOS blocks, as the PC stores them.
constexpr std::uint16_t Get16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
constexpr std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return Get16(bytes, at) | (std::uint32_t{Get16(bytes, at + 2)} << 16);
}
constexpr void Put16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
constexpr void Put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  Put16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
  Put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// ---------------------------------------------------------------------------------------------
// BIOS disk service (INT 13h)

// Status bytes in AH after INT 13h, with their standard BIOS meanings.
enum class DiskStatus : std::uint8_t {
  Success = 0x00,
  BadCommand = 0x01,
  WriteProtected = 0x03,
  SectorNotFound = 0x04,
  DmaBoundary = 0x09,
  UnsupportedMedia = 0x0C,
  CrcError = 0x10,
  Timeout = 0x80,  // no diskette in the drive, or no such drive
  NotReady = 0xAA,
  WriteFault = 0xCC,
};

inline constexpr std::uint8_t kBiosDiskReadFunction = 0x02;   // AH for a read
inline constexpr std::uint8_t kBiosDiskWriteFunction = 0x03;  // AH for a write

inline constexpr std::uint8_t kDriveA = 0x00;
inline constexpr std::uint8_t kDriveB = 0x01;
inline constexpr std::uint8_t kFirstFixedDisk = 0x80;
inline constexpr std::uint8_t kSecondFixedDisk = 0x81;

// INT 13h input registers other than AH (which the call itself implies) and ES:BX (the buffer).
// CL holds the sector in bits 0-5 and cylinder bits 8-9 in bits 6-7; CH holds cylinder bits 0-7.
struct DiskRegisters {
  std::uint8_t al = 1;  // sector count
  std::uint8_t ch = 0;
  std::uint8_t cl = 1;
  std::uint8_t dh = 0;  // head
  std::uint8_t dl = 0;  // BIOS drive number
};

// The register form of a cylinder/head/sector address.
constexpr DiskRegisters DiskAddress(std::uint8_t drive, std::uint8_t head, std::uint16_t cylinder,
                                    std::uint8_t sector, std::uint8_t count) {
  const layout::ChsAddress address{cylinder, head, sector};
  return DiskRegisters{count, layout::RegisterCh(address), layout::RegisterCl(address), head,
                       drive};
}

// What INT 13h hands back: the carry flag and AH.
struct DiskResult {
  bool carry = false;
  std::uint8_t status = 0;
  bool ok() const { return !carry; }
};

// AH=02h: reads AL sectors into buffer, which must hold AL * 512 bytes.
DiskResult BiosDiskRead(const DiskRegisters& regs, std::span<std::uint8_t> buffer);
// AH=03h: writes AL sectors from buffer, which must hold AL * 512 bytes.
DiskResult BiosDiskWrite(const DiskRegisters& regs, std::span<const std::uint8_t> buffer);

// ---------------------------------------------------------------------------------------------
// Conventional memory: 1 MiB, addressed as segment:offset (linear = segment * 16 + offset, wrapping
// at 1 MiB as on an 8086).

std::uint8_t PeekByte(std::uint16_t segment, std::uint16_t offset);
std::uint16_t PeekWord(std::uint16_t segment, std::uint16_t offset);  // little-endian
// A store is refused (false) where the memory image has no byte, or when it would cross an 8-byte
// boundary (so that a running machine sharing the image never sees it half done).
bool PokeByte(std::uint16_t segment, std::uint16_t offset, std::uint8_t value);
bool PokeWord(std::uint16_t segment, std::uint16_t offset, std::uint16_t value);

enum class SwapResult : std::uint8_t {
  Stored,   // the word held `expected` and now holds `desired`, in one atomic store
  Changed,  // the word no longer held `expected`; nothing was written
  Refused,  // not 8-byte aligned, or outside the memory image; nothing was written
};
// Compare-and-swap of the aligned 8-byte word at segment:offset, bytes in memory order.
SwapResult CompareAndSwap8(std::uint16_t segment, std::uint16_t offset,
                           std::span<const std::uint8_t, 8> expected,
                           std::span<const std::uint8_t, 8> desired);

inline constexpr std::uint16_t kBiosDataSegment = 0x0040;
inline constexpr std::uint16_t kBaseMemoryOffset = 0x0013;  // word: base memory in KB
inline constexpr std::uint16_t kWarmBootFlagOffset = 0x0072;
inline constexpr std::uint16_t kWarmBootMagic = 0x1234;  // "no memory test"

// The word at 0040:0013: base memory in KB.
std::uint16_t BiosMemorySize();
// Stores 1234h at 0040:0072 and restarts the machine: the run ends here.
[[noreturn]] void WarmReboot();

// ---------------------------------------------------------------------------------------------
// DOS services (INT 21h, 25h, 26h)

struct DosVersion {
  std::uint8_t major = 0;  // AL of AH=30h
  std::uint8_t minor = 0;  // AH of AH=30h, in hundredths (3.31 is 31)
};
// INT 21h AH=30h.
DosVersion DosGetVersion();

// Carry flag and AX after a DOS request.
struct DosResult {
  bool carry = false;
  std::uint16_t ax = 0;
  bool ok() const { return !carry; }
};

// INT 25h / 26h, register form: AL = drive index (0 = A:), CX = count, DX = first sector.
DosResult DosAbsoluteRead(std::uint8_t drive_index, std::uint16_t count, std::uint16_t first,
                          std::span<std::uint8_t> buffer);
DosResult DosAbsoluteWrite(std::uint8_t drive_index, std::uint16_t count, std::uint16_t first,
                           std::span<const std::uint8_t> buffer);

// The 10-byte packet of the large-volume form (CX = FFFFh, DS:BX at the packet).
inline constexpr std::size_t kDiskIoPacketSize = 10;
inline constexpr std::size_t kPacketFirstSector = 0;  // dword
inline constexpr std::size_t kPacketCount = 4;        // word
inline constexpr std::size_t kPacketBuffer = 6;       // offset word, then segment word
static_assert(kPacketBuffer + 4 == kDiskIoPacketSize);
// The packet's buffer address stands for `buffer`, which the platform uses for the data; the
// sector number and count are taken from the packet.
DosResult DosAbsoluteReadPacket(std::uint8_t drive_index,
                                std::span<const std::uint8_t, kDiskIoPacketSize> packet,
                                std::span<std::uint8_t> buffer);
DosResult DosAbsoluteWritePacket(std::uint8_t drive_index,
                                 std::span<const std::uint8_t, kDiskIoPacketSize> packet,
                                 std::span<const std::uint8_t> buffer);

// INT 21h AH=36h, DL = drive number (0 = default, 1 = A:). AX = FFFFh for an invalid drive.
struct DiskFreeSpace {
  std::uint16_t ax = 0xFFFF;  // sectors per cluster
  std::uint16_t bx = 0;       // free clusters
  std::uint16_t cx = 0;       // bytes per sector
  std::uint16_t dx = 0;       // clusters in all
};
DiskFreeSpace DosGetDiskFreeSpace(std::uint8_t drive_number);

// INT 21h AH=1Ch, DL = drive number (0 = default, 1 = A:). AL = FFh for an invalid drive, and
// then there is no media byte to read.
struct AllocationInfo {
  std::uint8_t al = 0xFF;  // sectors per cluster
  std::uint16_t cx = 0;    // bytes per sector
  std::uint16_t dx = 0;    // clusters
  std::uint8_t media = 0;  // the byte at DS:BX
};
AllocationInfo DosGetAllocationInfo(std::uint8_t drive_number);

// INT 21h AH=32h, DL = drive number (0 = default, 1 = A:). AL = 00h and the drive parameter block
// at DS:BX, or AL = FFh.
inline constexpr std::size_t kDpbSize = 0x21;
inline constexpr std::size_t kDpbDrive = 0x00;            // byte, 0 = A:
inline constexpr std::size_t kDpbUnit = 0x01;             // byte
inline constexpr std::size_t kDpbBytesPerSector = 0x02;   // word
inline constexpr std::size_t kDpbClusterMask = 0x04;      // byte: sectors per cluster - 1
inline constexpr std::size_t kDpbClusterShift = 0x05;     // byte
inline constexpr std::size_t kDpbReservedSectors = 0x06;  // word
inline constexpr std::size_t kDpbFatCount = 0x08;         // byte
inline constexpr std::size_t kDpbRootEntries = 0x09;      // word
inline constexpr std::size_t kDpbFirstDataSector = 0x0B;  // word
inline constexpr std::size_t kDpbHighestCluster = 0x0D;   // word: data clusters + 1
inline constexpr std::size_t kDpbSectorsPerFat = 0x0F;    // byte before DOS 4.00, word from 4.00 on
inline constexpr std::size_t kDpbMediaByte = 0x16;        // before DOS 4.00 (0x17 from 4.00 on)
struct DpbResult {
  std::uint8_t al = 0xFF;
  std::array<std::uint8_t, kDpbSize> dpb{};
};
DpbResult DosGetDriveParameterBlock(std::uint8_t drive_number);

// INT 21h AX=440Dh, generic IOCTL for block devices: BL = drive number (1 = A:), CH = category,
// CL = function, DS:DX = the parameter block. Category 08h, function 60h: get device parameters.
inline constexpr std::uint8_t kIoctlDiskCategory = 0x08;
inline constexpr std::uint8_t kIoctlGetDeviceParameters = 0x60;
inline constexpr std::size_t kDeviceParamsSize = 38;
inline constexpr std::size_t kDeviceParamsSpecial = 0;     // byte: 1 = the medium now in the drive
inline constexpr std::size_t kDeviceParamsType = 1;        // byte: 5 = fixed disk
inline constexpr std::size_t kDeviceParamsAttributes = 2;  // word
inline constexpr std::size_t kDeviceParamsCylinders = 4;   // word
inline constexpr std::size_t kDeviceParamsMediaType = 6;   // byte
inline constexpr std::size_t kDeviceParamsBpb = 7;  // 25 bytes, as at offset 11 of a boot record
using layout::kBpbSize;
static_assert(kDeviceParamsBpb + kBpbSize + 6 == kDeviceParamsSize);
inline constexpr std::uint8_t kDeviceTypeFixedDisk = 5;
DosResult DosGenericIoctl(std::uint8_t drive_number, std::uint8_t category, std::uint8_t function,
                          std::span<std::uint8_t> params);

// INT 21h AH=1Ah: the disk transfer area that find first fills.
inline constexpr std::size_t kDtaSize = 43;
inline constexpr std::size_t kDtaAttribute = 0x15;  // byte
inline constexpr std::size_t kDtaTime = 0x16;       // word
inline constexpr std::size_t kDtaDate = 0x18;       // word
inline constexpr std::size_t kDtaFileSize = 0x1A;   // dword
inline constexpr std::size_t kDtaName = 0x1E;       // 13 bytes: "NAME.EXT" and a zero byte
static_assert(kDtaName + 13 == kDtaSize);
void DosSetDta(std::span<std::uint8_t, kDtaSize> dta);
// INT 21h AH=4Eh: path in code page 437 ("C:\*.*"), CX = attribute mask. AX = 2, 3 or 12h on a
// failure (file not found, path not found, no more files).
DosResult DosFindFirst(std::string_view path, std::uint16_t attributes);

// Files in the current directory of the host (the DOS current directory). Handles are small
// numbers as DOS gives them; names are code page 437 bytes without a drive or directory.
DosResult DosCreate(std::string_view name, std::uint16_t attributes);  // AH=3Ch: AX = handle
// AH=5Ah: a new file with a unique name in the current directory; the name goes into `name`.
DosResult DosCreateTemporary(std::string& name);
DosResult DosWrite(std::uint16_t handle, std::span<const std::uint8_t> data);  // AH=40h: AX = count
DosResult DosCommit(std::uint16_t handle);  // AH=68h: the file's data reach the disk (fsync)
DosResult DosClose(std::uint16_t handle);   // AH=3Eh
// AH=56h. Unlike DOS, an existing file of the new name is replaced in one step (rename(2)), and
// a link of that name is replaced, never followed.
DosResult DosRename(std::string_view old_name, std::string_view new_name);
DosResult DosDelete(std::string_view name);  // AH=41h
// The host's reason for the last failed file request above, as one line of text ("No space left
// on device"); empty when none has failed.
std::string DosFileErrorText();

// DOS error codes in AX after a failed request.
inline constexpr std::uint16_t kDosErrorFileNotFound = 0x02;
inline constexpr std::uint16_t kDosErrorPathNotFound = 0x03;
inline constexpr std::uint16_t kDosErrorTooManyFiles = 0x04;
inline constexpr std::uint16_t kDosErrorAccessDenied = 0x05;
inline constexpr std::uint16_t kDosErrorInvalidHandle = 0x06;
inline constexpr std::uint16_t kDosErrorInvalidDrive = 0x0F;
inline constexpr std::uint16_t kDosErrorNoMoreFiles = 0x12;
inline constexpr std::uint16_t kDosErrorWriteProtect = 0x13;
inline constexpr std::uint16_t kDosErrorNotReady = 0x15;
inline constexpr std::uint16_t kDosErrorInvalidFunction = 0x01;
inline constexpr std::uint16_t kDosErrorDiskFull = 0x27;  // as DOS 4 reports a short write (host)

// The command tail as DOS passes it at PSP:81h (without the length byte and the carriage return),
// in code page 437, and the program's own path ("C:\TRAWLER.EXE").
std::string_view DosCommandTail();
std::string_view DosProgramPath();

// INT 21h AH=4Ch: ends the program with the exit code.
[[noreturn]] void DosTerminate(std::uint8_t exit_code);
// Ends the program with the exit code and one line for the host's stderr: how a program reports
// a failure that DOS gives it no channel for (the host puts the program's name in front).
[[noreturn]] void DosAbort(std::uint8_t exit_code, std::string_view message);

}  // namespace pc
