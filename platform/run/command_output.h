// What every command of the project prints as GNU tools do, the three programs and scan-archive
// alike: the --version text, and standard output written and closed to its end.
//
// Not one of the platform's insides: scan-archive includes it too.
#pragma once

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

}  // namespace pc
