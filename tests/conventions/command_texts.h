// What the tests of the commands' conventions share: the four commands, what each prints for
// --help, the options named in a text, and the manual pages as their roff sources.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace conventions {

struct Command {
  std::string name;                     // "trawler"
  std::set<std::string> exit_statuses;  // as --help lists them: "0", "10-15", "128+N"
};

// trawler, veldon, defuser and scan-archive.
const std::vector<Command>& Commands();

// The built binary of `name`.
std::string Binary(const std::string& name);

// What `name --help` prints on standard output.
std::string Help(const std::string& name);

// Every option that `text` names ("--fda", "-o"): a word of one or two dashes and a name, after a
// blank, a comma or a bracket.
std::set<std::string> OptionsIn(const std::string& text);

// Whether `text` holds `option` as a whole word (not "--fda" within "--fda-out").
bool NamesOption(const std::string& text, const std::string& option);

// The exit statuses of --help: the first word of each line under "Exit status:".
std::set<std::string> HelpExitStatuses(const std::string& help);

// The generated manual page of `name` (roff).
std::string ManualPage(const std::string& name);

// The lines of a section of a page, from ".SH HEADING" to the next ".SH"; empty when none.
std::string ManualSection(const std::string& page, const std::string& heading);

// Roff as a reader sees its words: font changes and "\&" removed, "\-" a dash, "\e" a backslash,
// "\(aq" an apostrophe.
std::string PlainRoff(const std::string& roff);

}  // namespace conventions
