// jq over report files, and the checks that hold for every report.
#include "tests/support/report.h"

#include <gtest/gtest.h>

#include "tests/support/images.h"

namespace testsupport {
namespace {

std::string Jq(const std::string& options, const std::string& filter, const std::string& path) {
  // stderr is kept apart: a jq message must not pass for a value.
  const CommandResult r =
      Run("jq " + options + " " + Quote(filter) + " " + Quote(path) + " 2>/dev/null");
  EXPECT_EQ(r.exit_code, 0) << "jq " << filter << " over " << path << " failed";
  std::string out = r.output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

std::string ReportFile::Query(const std::string& filter) const {
  return Jq("-r", filter, path_);
}

std::string ReportFile::Json(const std::string& filter) const {
  return Jq("-c", filter, path_);
}

std::vector<std::string> ReportFile::Lines(const std::string& filter) const {
  // Empty lines count: a screen's last rows are often blank. No output at all is no values.
  const std::string out = Query(filter);
  std::vector<std::string> lines;
  if (out.empty()) return lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = out.find('\n', start);
    lines.push_back(out.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void ExpectReportOfRun(const ReportFile& report, const std::string& program,
                       const pc::RunResult& run) {
  const std::vector<std::uint8_t> bytes = ReadFile(report.path());
  ASSERT_FALSE(bytes.empty()) << "no report at " << report.path();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line, ended by a newline";
  EXPECT_EQ(report.Query("type"), "object");
  EXPECT_EQ(report.Query(".schema"), "1");
  EXPECT_EQ(report.Query(".program"), program);
  EXPECT_EQ(report.Query(".exit_code"), std::to_string(run.exit_code));
  std::vector<std::string> screen = report.Lines(".screen[]");
  ASSERT_EQ(screen.size(), 25u) << report.Json(".screen");
  for (int row = 1; row <= 25; ++row) {
    EXPECT_EQ(screen[static_cast<std::size_t>(row - 1)], run.Row(row)) << "row " << row;
  }
}

}  // namespace testsupport
