// What the status a disk request gave back means, in words for stderr and the report.
#pragma once

#include <cstdint>
#include <string>

#include "platform/internal_only.h"

namespace pc {

// The standard meaning of a BIOS disk status byte ("write protected").
std::string DiskStatusText(std::uint8_t status);
// What DOS's AX after a failed absolute transfer means.
std::string DosAbsoluteStatusText(std::uint16_t ax);

}  // namespace pc
