// The blocks DOS fills from a volume's BPB: the drive parameter block of INT 21h AH=32h and the
// device-parameter block of the generic IOCTL (AX=440Dh, CL=60h).
#pragma once

#include <cstdint>
#include <span>

#include "platform/api/bios.h"
#include "platform/devices/disk_medium.h"
#include "platform/pc/dos/dos.h"
#include "platform/pc/dos/volume.h"

namespace pc::dos {

// Bit 0 of the IOCTL block's special functions: the BPB of the medium now in the drive, rather
// than the drive's default.
inline constexpr std::uint8_t kSpecialCurrentMedium = 0x01;

// The drive parameter block of the medium `m` behind drive `letter` (0 = A:), in the form of DOS
// `version`.
void WriteDpb(const Medium& m, std::uint8_t letter, std::uint8_t unit, DosVersion version,
              std::span<std::uint8_t, kDpbSize> d);

// The drive type told by the medium's geometry: the image is all we know of the drive.
std::uint8_t DisketteDeviceType(const Geometry& g);

// The IOCTL block after its special-functions byte: device `type`, attributes, cylinders and
// `bpb`, for volume `v` on a disk of geometry `g`.
void WriteDeviceParameters(const Volume& v, const Geometry& g, std::uint8_t type, const Bpb& bpb,
                           std::span<std::uint8_t> params);

}  // namespace pc::dos
