// The commands, their help and their manual pages, for the conventions tests (command_texts.h).
#include "tests/conventions/command_texts.h"

#include <cctype>
#include <iterator>
#include <sstream>

#include "platform/api/exit_codes.h"
#include "tests/support/images.h"

namespace conventions {
namespace {

bool IsNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-';
}

// The statuses every program may end with: its own 0, the host's codes (255 only where the
// program has a break check) and a signal's.
std::set<std::string> ProgramStatuses(bool break_check, std::set<std::string> own) {
  own.insert({"0", "128+N"});
  for (int code : pc::kHostExitCodes) {
    if (code != pc::kExitCtrlBreak || break_check) own.insert(std::to_string(code));
  }
  return own;
}

}  // namespace

const std::vector<Command>& Commands() {
  static const std::vector<Command> commands = {
      {"trawler", ProgramStatuses(true, {})},
      {"veldon", ProgramStatuses(false, {})},
      {"defuser", ProgramStatuses(true, {"10-15"})},
      {"scan-archive", {"0", "1", "2", "3", "130"}},
  };
  return commands;
}

std::string Binary(const std::string& name) {
  return testsupport::Quote(testsupport::ProgramPath(name));
}

std::string Help(const std::string& name) {
  return testsupport::Run(Binary(name) + " --help 2>/dev/null").output;
}

std::set<std::string> OptionsIn(const std::string& text) {
  std::set<std::string> options;
  for (std::size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
    if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\n' && text[at - 1] != ',' &&
        text[at - 1] != '(' && text[at - 1] != '[') {
      continue;
    }
    std::size_t name = at + (at + 1 < text.size() && text[at + 1] == '-' ? 2 : 1);
    if (name >= text.size() || std::isalnum(static_cast<unsigned char>(text[name])) == 0) continue;
    std::size_t end = name;
    while (end < text.size() && IsNameCharacter(text[end])) ++end;
    options.insert(text.substr(at, end - at));
    at = end - 1;
  }
  return options;
}

bool NamesOption(const std::string& text, const std::string& option) {
  for (std::size_t at = text.find(option); at != std::string::npos;
       at = text.find(option, at + 1)) {
    std::size_t end = at + option.size();
    if ((at == 0 || !IsNameCharacter(text[at - 1])) &&
        (end == text.size() || !IsNameCharacter(text[end]))) {
      return true;
    }
  }
  return false;
}

std::set<std::string> HelpExitStatuses(const std::string& help) {
  std::set<std::string> statuses;
  std::istringstream lines(help.substr(help.find("\nExit status:\n") + 1));
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line) && !line.empty()) {
    if (line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
      statuses.insert(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  return statuses;
}

std::string ManualPage(const std::string& name) {
  return testsupport::ReadText(std::string(BOOTAV_BINARY_DIR) + "/man/" + name + ".1");
}

std::string ManualSection(const std::string& page, const std::string& heading) {
  for (const std::string& title : {".SH " + heading + "\n", ".SH \"" + heading + "\"\n"}) {
    std::size_t start = page.find(title);
    if (start == std::string::npos) continue;
    start += title.size();
    std::size_t end = page.find("\n.SH ", start - 1);
    return page.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start);
  }
  return "";
}

std::string PlainRoff(const std::string& roff) {
  std::string plain;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] != '\\' || i + 1 == roff.size()) {
      plain += roff[i];
      continue;
    }
    char next = roff[++i];
    if (next == '-') {
      plain += '-';
    } else if (next == 'e') {
      plain += '\\';
    } else if (next == 'f' && i + 1 < roff.size()) {
      ++i;  // the font's one-letter name
    } else if (next == '(' && roff.compare(i + 1, 2, "aq") == 0) {
      plain += '\'';
      i += 2;
    } else if (next != '&') {
      plain += '\\';
      plain += next;
    }
  }
  return plain;
}

}  // namespace conventions
