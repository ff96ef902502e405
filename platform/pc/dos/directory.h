// The root directory search of INT 21h AH=4Eh (find first) and the DTA it fills.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/api/bios.h"
#include "platform/devices/disk_medium.h"
#include "platform/pc/dos/volume.h"

namespace pc::dos {

// Finds the first entry of the root directory of medium `m` (volume `v` on `disk`, served as drive
// `letter`, 0 = A:) whose name matches the 8.3 `pattern` ("*" and "?" as DOS expands them) and
// whose attributes `attributes` admit, and fills `dta` with it and the search's state.
DosResult FindFirstInRoot(const Volume& v, DiskMedium& disk, const Medium& m,
                          std::string_view pattern, std::uint16_t attributes, std::uint8_t letter,
                          std::span<std::uint8_t, kDtaSize> dta);

}  // namespace pc::dos
