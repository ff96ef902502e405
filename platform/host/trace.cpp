// The audit trail of a run, to a file and/or kept for tests.
#include "platform/host/trace.h"

#include <cerrno>
#include <cstring>

namespace pc::host {

Trace::~Trace() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Trace::OpenFile(const std::string& path, HostError& error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    error = {kExitCannotOpen, path + ": " + std::strerror(errno)};
    return false;
  }
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  path_ = path;
  return true;
}

std::optional<HostError> Trace::Close() {
  if (file_ != nullptr) {
    if (std::fclose(file_) != 0) Failed();
    file_ = nullptr;
  }
  return failed_;
}

void Trace::Failed() {
  if (!failed_) failed_ = HostError{kExitCannotOpen, path_ + ": " + std::strerror(errno)};
}

void Trace::Add(std::string line) {
  if (file_ != nullptr) {
    // A run may end in a crash of the program under audit; keep every line that was made.
    if (std::fputs(line.c_str(), file_) == EOF || std::fputc('\n', file_) == EOF ||
        std::fflush(file_) != 0) {
      Failed();
    }
  }
  if (keep_) lines_.push_back(std::move(line));
}

}  // namespace pc::host
