// The audit trail of a run: one line for every BIOS disk request and every memory write.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/devices/trace_sink.h"
#include "platform/host/files/output_file.h"
#include "platform/internal_only.h"

namespace pc::host {

class Trace final : public TraceSink {
 public:
  // Lines go to `path` (an OutputFile: it replaces the file only at Close); false with `error`
  // (kExitCannotOpen) when it can't be made.
  bool OpenFile(const std::string& path, HostError& error);
  // Closes the file and puts it in place; the first write that failed (kExitCannotOpen), if one
  // did, and the old file stays then. A line that could not be written ends nothing while the
  // program runs, but the run must not pass for audited. A Trace destroyed unclosed (the run never
  // started) leaves the old file as it was.
  std::optional<HostError> Close();
  void KeepInMemory() { keep_ = true; }
  bool enabled() const override { return file_ != nullptr || keep_; }
  void Add(std::string line) override;
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::unique_ptr<OutputFile> file_;
  std::string path_;
  std::optional<HostError> failed_;
  void Failed();  // keeps the first failure, with errno's reason
  bool keep_ = false;
  std::vector<std::string> lines_;
};

}  // namespace pc::host
