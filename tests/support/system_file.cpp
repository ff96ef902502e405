// The tests' system file: its path in the build tree and the parser of its report.
#include "tests/support/system_file.h"

#include <sstream>

namespace testsupport {

std::string SystemFilePath() {
  return TEST_SYSTEM_FILE;
}

std::map<std::string, unsigned> ParseSystemFileReport(const std::string& report) {
  std::map<std::string, unsigned> values;
  std::istringstream words(report);
  std::string word;
  while (words >> word) {
    std::size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string value = word.substr(eq + 1);
    std::size_t colon = value.find(':');  // the vector: segment:offset
    if (colon != std::string::npos) value.erase(colon, 1);
    values[word.substr(0, eq)] = static_cast<unsigned>(std::stoul(value, nullptr, 16));
  }
  return values;
}

}  // namespace testsupport
