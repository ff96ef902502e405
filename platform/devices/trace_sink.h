// Where the audit trail of a run goes: one line for every BIOS disk request and every memory
// write (their formats are documented where the services make them).
#pragma once

#include <string>

#include "platform/internal_only.h"

namespace pc {

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  // Cheap when tracing is off: callers test it before they make a line.
  virtual bool enabled() const = 0;
  // One line, without its newline.
  virtual void Add(std::string line) = 0;
};

}  // namespace pc
