// ImageDisk files read in this process, without libdsk: the common shape that ImageDisk and
// dsktrans write of a PC diskette is walked here, bounded by the file and by a PC diskette's
// geometry; every other shape is left to libdsk (image_libdsk.cpp), which decodes it in a child.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/devices/disk_medium.h"
#include "platform/internal_only.h"

namespace pc::host {

// The most cylinders, heads and sectors per track of a diskette container the BIOS can address.
inline constexpr std::uint32_t kImdMaxCylinders = 100;
inline constexpr std::uint32_t kImdMaxHeads = 2;
inline constexpr std::uint32_t kImdMaxSectors = 63;

// Reads the ImageDisk file `file` (its whole content) into `status` (a byte of BIOS status per
// sector in LBA order) and `data` (the sectors in LBA order), both zero-filled and sized for the
// largest diskette (kImdMaxCylinders * kImdMaxHeads * kImdMaxSectors sectors); a sector of zeros
// is left unwritten. It serves what libdsk serves of the file: a sector recorded as unavailable,
// or left out of its track, reads with 04h and zeros; one with a data error with 10h and its data;
// a deleted one as its data with 00h. Returns the geometry, or nothing, having written nothing,
// when the file is not of the shape read here: tracks of one MFM mode, of 512-byte sectors numbered
// within 1..63 from 1 with no number twice, without cylinder or head maps, stored in the order
// cylinder 0 head 0, (head 1,) cylinder 1 ..., the file ending with the last.
std::optional<Geometry> ReadImageDisk(std::span<const std::uint8_t> file,
                                      std::span<std::uint8_t> status, std::span<std::uint8_t> data);

}  // namespace pc::host
