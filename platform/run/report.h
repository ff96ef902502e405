// The run's report (--report FILE): one JSON object built from the run's record, written to a
// temporary file beside FILE, flushed and renamed over it.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/internal_only.h"
#include "platform/run/run_record.h"

namespace pc {
class MachineRun;
}  // namespace pc

namespace pc::host {

class OutputFile;

inline constexpr int kReportSchema = 1;

// How a run ended, as the report names it.
enum class RunEnd : std::uint8_t { Program, Abort, CtrlBreak, KeysUsedUp, WarmReboot, HostError };
std::string_view RunEndWord(RunEnd end);

struct ReportInput {
  std::string program;  // "trawler"
  std::string version;
  std::vector<std::string> arguments;
  std::optional<std::string> command_tail;  // code page 437; null when options failed
  bool read_only = false;
  std::time_t started = 0;
  std::time_t ended = 0;
  int exit_code = 0;
  RunEnd end = RunEnd::Program;
  std::string memory_path;              // empty: no --memory
  const MachineRun* machine = nullptr;  // null when it was never built
  std::vector<RecordedError> host_errors;
};

// The outcome word: "clean", "infected", "repaired", "partly-repaired", "not-checked", "error".
std::string Outcome(const RunRecord& record, RunEnd end);
// Whether a later successful write covered `finding`.
bool Removed(const RunRecord& record, const RecordedFinding& finding);

// The JSON text of the report, with a final newline.
std::string BuildReport(const ReportInput& input);

// A report file in the making (an OutputFile): the temporary file is made at the start of the run
// (so that a folder where no report can be written is known before anything else happens), and
// either committed over the final name or removed.
class ReportFile {
 public:
  // `fault`, for tests: a step ("report create", "report write", "report sync", "report rename")
  // for which it returns a non-zero errno fails with it.
  ReportFile(std::string path, std::function<int(std::string_view)> fault);
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // A failure is kExitReportFailed with one line ("--report FILE: reason").
  std::optional<pc::HostError> Begin();
  std::optional<pc::HostError> Commit(std::string_view text);

 private:
  std::string path_;
  std::function<int(std::string_view)> fault_;
  std::unique_ptr<OutputFile> file_;
};

}  // namespace pc::host
