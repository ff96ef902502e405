// What every command of the project prints as GNU tools do, the three programs and scan-archive
// alike: the --version text, standard output written and closed to its end, and counts.
//
// Not one of the platform's insides: scan-archive includes it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pc {

// --version: "trawler 1.0.0" on the first line (scripts read it), then the copyright, the
// licence and where to report bugs, as the build was configured (BOOTAV_COPYRIGHT,
// BOOTAV_LICENSE, BOOTAV_BUG_URL).
std::string VersionText(std::string_view command);

// Writes `text` to standard output and closes it, as GNU tools do at their end: the reason when
// any of it failed (a full disk, a closed pipe's EPIPE with SIGPIPE ignored, an NFS close).
std::optional<std::string> FinishStandardOutput(const std::string& text);

// A count with its noun as a sentence has it: "1 change", "2 changes", "0 changes" (`noun` is
// the singular, whose plural takes an s).
std::string Counted(std::uint64_t count, std::string_view noun);

}  // namespace pc
