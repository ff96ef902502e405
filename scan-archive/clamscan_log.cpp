// The report's lines as clamscan's log (clamscan_log.h).
#include "scan-archive/clamscan_log.h"

#include <algorithm>

#include "scan-archive/summary.h"

namespace scan {
namespace {

// A virus's name or a reason on one line of the log: control characters (a line break in a
// report given to --from) as blanks.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, ' ');
  return text;
}

}  // namespace

std::string LogName(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '%') {
      out += "%25";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ClamscanLog::Image(const Json& line) {
  ImageRow row;
  if (!RowOf(line, row)) return "";
  const std::string name = LogName(row.path) + ": ";
  if (row.outcome == "infected" || !row.viruses.empty()) {
    ++scanned_;
    ++infected_;
    // An infected line that names no virus (as a report given to --from may be) is still one.
    if (row.viruses.empty()) return name + "Unknown FOUND\n";
    std::string lines;
    for (const std::string& virus : row.viruses) lines += name + OneLine(virus) + " FOUND\n";
    return lines;
  }
  if (row.outcome == "clean") {
    ++scanned_;
    return name + "OK\n";
  }
  if (row.outcome == "not-checked") ++scanned_;
  ++errors_;
  return name + OneLine(row.error.empty() ? row.outcome : row.error) + " ERROR\n";
}

std::string ClamscanLog::Summary() const {
  std::string text = "\n----------- SCAN SUMMARY -----------\n";
  text += "Scanned files: " + std::to_string(scanned_) + "\n";
  text += "Infected files: " + std::to_string(infected_) + "\n";
  if (errors_ != 0) text += "Total errors: " + std::to_string(errors_) + "\n";
  return text;
}

}  // namespace scan
