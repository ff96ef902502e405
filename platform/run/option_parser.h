// The one option parser of the project's commands: the three programs' machine options and
// scan-archive's, each a table of rows, taken as GNU's getopt_long takes them ("--name=value" and
// "--name value", a long option abbreviated to any prefix that names one option alone, "--" to end
// the options) and their --help lines drawn from the same rows.
//
// Not one of the platform's insides: scan-archive includes it too.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pc {

// A mistake of the command line: the one line for stderr (without the command's name).
using OptionError = std::optional<std::string>;

// Where an option's help is shown.
enum class Listed : std::uint8_t {
  kOwnLines,        // its own lines: the name, its value, the help text
  kBesidePrevious,  // named beside the previous row ("--fda IMAGE, --fdb IMAGE"), sharing its text
  kNot,             // not listed: the previous row's text mentions it
};

// What the parser and the help need of a row, whatever the command stores its options into.
struct OptionEntry {
  std::string_view name;   // "--output"
  std::string_view value;  // what the help calls its value ("FILE"); empty for a switch
  std::string_view section;
  std::string_view help;
  Listed listed = Listed::kOwnLines;
  bool repeats = false;
  char short_name = 0;
  std::string_view alias;
};

// One option of a command whose options are stored into an `Options`. Its help lines are shown
// under `section` (none when empty), sections in the order in which the table first names them.
template <class Options>
struct OptionRowOf {
  std::string_view name = {};   // "--output"
  std::string_view value = {};  // what the help calls its value ("FILE"); empty for a switch
  std::string_view section = {};
  std::string_view help = {};  // filled to the width of --help ('\n' counts as a blank)
  // Stores `value` (empty for a switch) into `options`; an error is the one line for stderr.
  // `name` is the row's own name, however the command line spelled it.
  OptionError (*store)(std::string_view name, const std::string& value, Options& options) = nullptr;
  Listed listed = Listed::kOwnLines;
  // Options that may be given more than once (each use adds); a second use of any other is
  // refused: it would silently put away what the first one stored.
  bool repeats = false;
  char short_name = 0;          // 'o' for "-o"; 0: none
  std::string_view alias = {};  // a second long name ("--slf"), which the help text mentions

  OptionEntry entry() const {
    return {name, value, section, help, listed, repeats, short_name, alias};
  }
};

// Where the words that are no option (the operands) stand.
enum class Operands : std::uint8_t {
  // The first word that does not begin with "--" ends the options: it and every word after it are
  // operands, whatever they look like (the programs' DOS command line, which DOS-era switches
  // such as "/L" or "-h" belong to).
  kEndTheOptions,
  // Anywhere among the options, as GNU's tools take their file names; "-" alone is one.
  kAmongOptions,
};

// Walks `args` over the table `entries`, calling `store` with each option's row and value in the
// order given, and puts the operands into `operands`. The first mistake (or the first error of
// `store`) ends the walk: what was stored before it stays.
OptionError ParseCommandLine(
    std::span<const OptionEntry> entries, const std::vector<std::string>& args, Operands where,
    std::vector<std::string>& operands,
    const std::function<OptionError(std::size_t row, const std::string& value)>& store);

// The option lines of --help: under each section's heading, each row's names and value
// ("  -o, --output FILE"), then its help text filled from `column`.
std::string OptionHelp(std::span<const OptionEntry> entries, std::size_t column);

template <class Options>
std::vector<OptionEntry> OptionEntries(std::span<const OptionRowOf<Options>> rows) {
  std::vector<OptionEntry> entries;
  for (const OptionRowOf<Options>& row : rows) entries.push_back(row.entry());
  return entries;
}

// ParseCommandLine over a table of rows, each storing its value into `options`.
template <class Options>
OptionError ParseOptions(std::span<const OptionRowOf<Options>> rows,
                         const std::vector<std::string>& args, Operands where, Options& options,
                         std::vector<std::string>& operands) {
  return ParseCommandLine(OptionEntries(rows), args, where, operands,
                          [&](std::size_t row, const std::string& value) {
                            return rows[row].store(rows[row].name, value, options);
                          });
}

template <class Options>
std::string OptionHelp(std::span<const OptionRowOf<Options>> rows, std::size_t column) {
  return OptionHelp(OptionEntries(rows), column);
}

}  // namespace pc
