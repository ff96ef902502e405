// The scan of the partition and boot records for the 15 signatures, and the repair questions.
#pragma once

#include <cstdint>

namespace trawler {

// Scans the partition record of drive 80h (for a fixed disk) and the boot record of `letter`,
// reports each match and repairs on the user's Y. Ends the program after a disk error.
void ScanDrive(std::uint8_t letter);

// "Do you want to remove this virus (Y/N) ? ": true for Y.
bool AskRemove();

// Recommends a restart: R restarts the machine, C returns.
void AskReboot();

}  // namespace trawler
