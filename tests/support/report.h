// Reading a run's --report back in tests: jq over the file, and the checks every report shares.
#pragma once

#include <string>
#include <vector>

#include "platform/api/program.h"

namespace testsupport {

// The report file of a run; every query runs jq over it.
class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The raw output of `jq -r FILTER`, without the final newline; the test fails when jq does.
  std::string Query(const std::string& filter) const;
  // jq -c: one compact JSON value.
  std::string Json(const std::string& filter) const;
  // Each line of `jq -r FILTER`.
  std::vector<std::string> Lines(const std::string& filter) const;

 private:
  std::string path_;
};

// What every report must hold whatever the path: one JSON object on one line, schema 1, the
// program's name, the run's exit code, and the screen the run left (row by row, as RunResult
// shows it).
void ExpectReportOfRun(const ReportFile& report, const std::string& program,
                       const pc::RunResult& run);

}  // namespace testsupport
