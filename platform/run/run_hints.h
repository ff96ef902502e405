// Lines for stderr where the screen, exactly as the program draws it, would mislead a user of
// images: a drive without an image, a partition record of another disk, a file named as a drive.
#pragma once

#include <string>
#include <vector>

#include "platform/internal_only.h"

namespace pc {
class MachineRun;
struct MachineConfig;
}  // namespace pc

namespace pc::host {

// What the run of `machine` (built from `config`) leaves unsaid, one line each, without the
// program's name.
std::vector<std::string> RunHints(const MachineRun& run, const MachineConfig& config);

}  // namespace pc::host
