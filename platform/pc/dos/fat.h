// Free-space counting over a volume's first FAT (INT 21h AH=36h).
#pragma once

#include <cstdint>
#include <optional>

#include "platform/devices/disk_medium.h"
#include "platform/pc/dos/volume.h"

namespace pc::dos {

// Free clusters as the first FAT records them; entries the FAT is too short to hold count as
// used. Nothing when the FAT cannot be read.
std::optional<std::uint32_t> CountFreeClusters(const Volume& v, DiskMedium& disk, const Medium& m);

}  // namespace pc::dos
