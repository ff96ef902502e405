// The tests' stand-in for the first system file of a boot disk (system_file.asm beside this
// header): where it is built, and the report it writes on the debug console once started.
#pragma once

#include <map>
#include <string>

namespace testsupport {

// The assembled file: 4000 bytes in 8 sectors, each after the first marked with its number.
std::string SystemFilePath();

// The report ends with this text (then a line feed); a boot can stop on it.
inline constexpr char kSystemFileReportEnd[] = " END";

// The report, "AX=0021 BX=... 1E=0000:7C3E ... LOADED=08 END", as name to value: the registers
// the file was handed, the INT 1Eh vector (segment and offset as one number), the drive byte at
// 0000:7C24 (DRIVE36) and the sectors of the file that arrived (LOADED).
std::map<std::string, unsigned> ParseSystemFileReport(const std::string& report);

}  // namespace testsupport
