// The pieces of the programs' --help that are not the option table: lines filled to the width of
// a terminal, and the exit statuses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/api/program.h"
#include "platform/internal_only.h"

namespace pc {

// --help fits a terminal of 80 columns, as the help of GNU's tools does.
inline constexpr std::size_t kHelpWidth = 80;

// Appends `label` and then `text`, its words filled into lines of kHelpWidth columns that start
// at `column`; a label too long for its column stands on a line of its own. A line break in
// `text` counts as a blank: a text is filled anew, whatever its width.
void AppendFilledHelp(std::string& help, std::string label, std::size_t column,
                      std::string_view text);

// The "Exit status:" lines of --help: every code a run of `program` may end with (the host's,
// kHostExitCodes, and the program's own), each with what it means.
std::string ExitStatusHelp(const ProgramInfo& program);

}  // namespace pc
