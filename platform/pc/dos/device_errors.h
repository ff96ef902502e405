// Failures as DOS reports them: the device error codes and the AX values built from them.
//
// INT 25h/26h put AL = the device driver's error code and AH = the BIOS-level status:
//   AX 0300h  write-protected medium           (AL 00h write protect, AH 03h)
//   AX 0408h  sector past the volume or image  (AL 08h sector not found, AH 04h)
//   AX 8002h  no medium in the drive           (AL 02h not ready, AH 80h time-out)
//   AX 0201h  no such drive                    (AL 01h unknown unit)
//   AX 0207h  register form on a volume over 65535 sectors from DOS 4.00 on (AL 07h unknown
//             media); a volume whose parameters cannot be determined is bounded by its partition
//             or image instead, so that its boot record can still be read
//   AX 0103h  packet form (CX = FFFFh) before DOS 3.31, which does not know it (AL 03h unknown
//             command, AH 01h bad command)
//   AX 0105h  a buffer too small for the count (AL 05h bad request length)
//   other BIOS statuses: AH the status, AL the device error code that belongs to it.
// INT 21h requests that meet a device error fail as after the user chose Fail at DOS's
// critical-error prompt, with the extended error 13h + the device error code (15h not ready,
// 1Ah unknown media, 1Bh sector not found).
#pragma once

#include <cstdint>

#include "platform/api/bios.h"

namespace pc::dos {

inline constexpr std::uint8_t kDeviceWriteProtect = 0x00;
inline constexpr std::uint8_t kDeviceUnknownUnit = 0x01;
inline constexpr std::uint8_t kDeviceNotReady = 0x02;
inline constexpr std::uint8_t kDeviceUnknownCommand = 0x03;
inline constexpr std::uint8_t kDeviceCrcError = 0x04;
inline constexpr std::uint8_t kDeviceBadLength = 0x05;
inline constexpr std::uint8_t kDeviceUnknownMedia = 0x07;
inline constexpr std::uint8_t kDeviceSectorNotFound = 0x08;
inline constexpr std::uint8_t kDeviceWriteFault = 0x0A;
inline constexpr std::uint8_t kDeviceGeneralFailure = 0x0C;
// DOS's extended errors 13h-1Fh are the device error codes 00h-0Ch moved up by 13h.
inline constexpr std::uint16_t kExtendedErrorBase = 0x13;
// The BIOS-level byte DOS pairs with device errors that do not come from the BIOS.
inline constexpr std::uint8_t kBiosBadAddressMark = 0x02;

std::uint8_t DeviceErrorFor(DiskStatus s);

// An INT 25h/26h failure: AH = `bios_status`, AL = `device_error`.
DosResult AbsoluteFailure(std::uint8_t bios_status, std::uint8_t device_error);
DosResult AbsoluteFailure(DiskStatus s);
// An INT 21h failure with DOS error `error` in AX.
DosResult Fail(std::uint16_t error);
// An INT 21h request that met device status `s`, failed at the critical-error prompt.
DosResult DeviceFailure(DiskStatus s);

}  // namespace pc::dos
