// Filled help lines and the exit statuses of --help (help_text.h).
#include "platform/run/help_text.h"

#include <iterator>
#include <utility>
#include <vector>

namespace pc {
namespace {

// Where the meaning of an exit status starts: "  128+N   signal N ended the run".
constexpr std::size_t kExitColumn = 10;

}  // namespace

void AppendFilledHelp(std::string& help, std::string label, std::size_t column,
                      std::string_view text) {
  if (column > 0 && label.size() + 2 > column) {
    help += label + "\n";
    label.clear();
  }
  std::string line = std::move(label);
  bool words_on_line = false;
  while (!text.empty()) {
    std::size_t start = text.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    std::string_view word = text.substr(0, text.find_first_of(" \n"));
    text.remove_prefix(word.size());
    if (words_on_line && line.size() + 1 + word.size() > kHelpWidth) {
      help += line + "\n";
      line.clear();
      words_on_line = false;
    }
    if (words_on_line) {
      line += ' ';
    } else {
      line.resize(column, ' ');
    }
    line += word;
    words_on_line = true;
  }
  help += line + "\n";
}

std::string ExitStatusHelp(const ProgramInfo& program) {
  struct Status {
    std::string code;
    std::string_view meaning;
  };
  std::vector<Status> statuses = {{"0", "the program ended on a path of its own"}};
  if (program.break_check) {
    statuses.push_back(
        {std::to_string(kExitCtrlBreak), "Ctrl-Break (or Ctrl-C on a terminal) ended the program"});
  }
  if (!program.own_exit_codes.empty()) {
    statuses.push_back({std::string(program.own_exit_codes), program.own_exit_meaning});
  }
  const Status host[] = {
      {std::to_string(kExitBadUsage),
       "a bad option or value (a --keys script included), or a DOS command line that DOS "
       "cannot pass"},
      {std::to_string(kExitCannotOpen),
       "an image, memory, trace or speaker file cannot be opened or used, or an output "
       "(standard output included) could not be written to its end"},
      {std::to_string(kExitKeysUsedUp),
       "the key script ran out while the program waited for a key"},
      {std::to_string(kExitTerminalTooSmall), "the terminal is smaller than 80x25"},
      {std::to_string(kExitConsoleFailed), "the terminal could not be read or written"},
      {std::to_string(kExitReportFailed), "the --report file could not be written"},
      {std::to_string(kExitCopyFailed),
       "a copy asked for by --fda-out (--fdb-out, --hda-out, --hdb-out) could not be saved"},
      {std::to_string(kExitUndoIncomplete), "--undo-apply left a change as it was"},
      {std::to_string(kExitInternalError),
       "an internal failure of the host (please report it as a bug)"},
      {"128+N", "signal N ended the run (130 SIGINT, 143 SIGTERM)"},
  };
  statuses.insert(statuses.end(), std::begin(host), std::end(host));
  std::string help = "Exit status:\n";
  for (const Status& status : statuses) {
    AppendFilledHelp(help, "  " + status.code, kExitColumn, status.meaning);
  }
  return help;
}

}  // namespace pc
