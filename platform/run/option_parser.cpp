// The option parser and the option lines of --help (option_parser.h).
#include "platform/run/option_parser.h"

#include <algorithm>
#include <array>

#include "platform/run/help_text.h"

namespace pc {
namespace {

bool TakesValue(const OptionEntry& entry) {
  return !entry.value.empty();
}

// The row that the long option `typed` names into `row`: the one whose name or alias it is, else
// the one row that has a name or alias beginning with it (getopt_long's abbreviations). `row` is
// left alone when none does; a beginning that several rows share is a mistake naming them all.
OptionError FindLong(std::span<const OptionEntry> entries, std::string_view typed,
                     std::size_t& row) {
  auto names = [](const OptionEntry& entry) {
    return std::array<std::string_view, 2>{entry.name, entry.alias};
  };
  for (std::size_t r = 0; r < entries.size(); ++r) {
    for (std::string_view name : names(entries[r])) {
      if (!name.empty() && name == typed) {
        row = r;
        return std::nullopt;
      }
    }
  }
  // "--" alone begins every option, but ends the options; "--=x" names none.
  if (typed.size() <= 2) return std::nullopt;
  std::vector<std::size_t> rows;
  std::string candidates;
  for (std::size_t r = 0; r < entries.size(); ++r) {
    for (std::string_view name : names(entries[r])) {
      if (name.size() <= typed.size() || !name.starts_with(typed)) continue;
      rows.push_back(r);
      candidates += (candidates.empty() ? "" : ", ") + std::string(name);
      break;  // a row is one candidate, by whichever of its names
    }
  }
  if (rows.size() > 1) return "option '" + std::string(typed) + "' is ambiguous: " + candidates;
  if (rows.size() == 1) row = rows.front();
  return std::nullopt;
}

}  // namespace

OptionError ParseCommandLine(
    std::span<const OptionEntry> entries, const std::vector<std::string>& args, Operands where,
    std::vector<std::string>& operands,
    const std::function<OptionError(std::size_t row, const std::string& value)>& store) {
  const bool short_options =
      std::any_of(entries.begin(), entries.end(),
                  [](const OptionEntry& entry) { return entry.short_name != 0; });
  std::vector<bool> given(entries.size(), false);
  // A second use of a row that does not add to the first is a mistake: the user meant two things.
  auto use = [&](std::size_t row, const std::string& value) -> OptionError {
    if (given[row] && !entries[row].repeats) {
      return std::string(entries[row].name) + ": given more than once";
    }
    given[row] = true;
    return store(row, value);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                      args.end());
      return std::nullopt;
    }
    const bool long_option = arg.size() > 2 && arg[0] == '-' && arg[1] == '-';
    const bool short_option = short_options && !long_option && arg.size() > 1 && arg[0] == '-';
    if (!long_option && !short_option) {
      if (where == Operands::kEndTheOptions) {
        operands.insert(operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return std::nullopt;
      }
      operands.push_back(arg);
      continue;
    }
    if (short_option) {
      // "-0j4": switches may stand together, and a value follows its letter or is the next word.
      for (std::size_t at = 1; at < arg.size(); ++at) {
        auto row = std::find_if(entries.begin(), entries.end(), [&](const OptionEntry& entry) {
          return entry.short_name == arg[at];
        });
        if (row == entries.end()) return "unknown option '-" + std::string(1, arg[at]) + "'";
        const auto r = static_cast<std::size_t>(row - entries.begin());
        if (!TakesValue(*row)) {
          if (OptionError error = use(r, "")) return error;
          continue;
        }
        if (at + 1 == arg.size() && i + 1 == args.size()) {
          return std::string(row->name) + ": a value is needed";
        }
        if (OptionError error = use(r, at + 1 < arg.size() ? arg.substr(at + 1) : args[++i])) {
          return error;
        }
        break;
      }
      continue;
    }
    const std::size_t eq = arg.find('=');
    const std::string typed = arg.substr(0, eq);
    std::size_t r = entries.size();
    if (OptionError ambiguous = FindLong(entries, typed, r)) return ambiguous;
    if (r == entries.size()) return "unknown option '" + arg + "'";
    const std::string name(entries[r].name);
    std::string value;
    if (!TakesValue(entries[r])) {
      if (eq != std::string::npos) return name + " takes no value";
    } else if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return name + ": a value is needed";
    }
    if (OptionError error = use(r, value)) return error;
  }
  return std::nullopt;
}

namespace {

std::string Label(const OptionEntry& entry) {
  std::string label(entry.name);
  // Appended piece by piece: GCC 12 at -O2 takes " " + std::string(...) for an overlapping copy
  // (-Werror=restrict) and fails the release build.
  if (!entry.value.empty()) {
    label += ' ';
    label += entry.value;
  }
  return label;
}

}  // namespace

std::string OptionHelp(std::span<const OptionEntry> entries, std::size_t column) {
  std::vector<std::string_view> sections;
  for (const OptionEntry& entry : entries) {
    if (std::find(sections.begin(), sections.end(), entry.section) == sections.end()) {
      sections.push_back(entry.section);
    }
  }
  // Where any option has a letter, the long names of all stand in one column: "  -o, --output",
  // "      --csv".
  const bool letters = std::any_of(entries.begin(), entries.end(),
                                   [](const OptionEntry& entry) { return entry.short_name != 0; });
  std::string help;
  for (std::string_view section : sections) {
    if (!section.empty()) help += std::string(section) + ":\n";
    for (std::size_t r = 0; r < entries.size(); ++r) {
      if (entries[r].section != section || entries[r].listed != Listed::kOwnLines) continue;
      std::string label = "  ";
      if (entries[r].short_name != 0) {
        label += {'-', entries[r].short_name, ',', ' '};
      } else if (letters) {
        label += "    ";
      }
      label += Label(entries[r]);
      for (std::size_t next = r + 1;
           next < entries.size() && entries[next].listed == Listed::kBesidePrevious; ++next) {
        label += ", " + Label(entries[next]);
      }
      AppendFilledHelp(help, label, column, entries[r].help);
    }
  }
  return help;
}

}  // namespace pc
