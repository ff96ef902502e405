// The audit trail of a run, to a file and/or kept for tests.
#include "platform/host/files/trace.h"

#include <cerrno>
#include <cstring>

namespace pc::host {

bool Trace::OpenFile(const std::string& path, HostError& error) {
  std::unique_ptr<OutputFile> file = OutputFile::Create(path, error);
  if (!file) return false;
  file_ = std::move(file);
  path_ = path;
  return true;
}

std::optional<HostError> Trace::Close() {
  if (file_ != nullptr) {
    if (failed_) {
      file_->Discard();
    } else {
      failed_ = file_->Commit();
    }
    file_.reset();
  }
  return failed_;
}

void Trace::Failed() {
  if (!failed_) failed_ = HostError{kExitCannotOpen, path_ + ": " + std::strerror(errno)};
}

void Trace::Add(std::string line) {
  if (file_ != nullptr) {
    // Buffered: the file is put in place whole at Close, which also tells a failed flush.
    std::FILE* f = file_->stream();
    if (std::fputs(line.c_str(), f) == EOF || std::fputc('\n', f) == EOF) Failed();
  }
  if (keep_) lines_.push_back(std::move(line));
}

}  // namespace pc::host
