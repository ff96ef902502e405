// Program entry of trawler and the state it keeps for the whole run.
#pragma once

#include <cstdint>

#include "platform/api/bios.h"
#include "trawler/text.h"

namespace trawler {

// The first command-line word, upper-cased.
extern String255 Argument;
// The drive to scan (A-E), and the letter of the physical drive behind it.
extern std::uint8_t DriveLetter;
extern std::uint8_t PhysicalLetter;
extern bool IsFixedDisk;
// Set on every signature match in either sector; selects the closing line.
extern bool VirusFound;
// The program's only sector buffer: the partition record, then the boot record.
extern pc::SectorBuffer SectorBuffer;

// Every end of the program is a normal one for DOS, errors included.
inline constexpr std::uint8_t kExitNormal = 0;

// The maker's notice that ends the title line.
inline constexpr std::string_view kMakerNotice = "Version 1.0, free for archivists";

// Writes the usage text and ends the program with exit code 0.
[[noreturn]] void ShowUsage();

// The whole run: title, argument, drive check, scan, verdict.
void ProgramEntry();

}  // namespace trawler
