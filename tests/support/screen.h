// Reading a finished run's screen: cells as the code page has them.
#pragma once

#include <cstddef>
#include <string>

#include "platform/machine.h"

namespace testsupport {

// The character bytes of `length` cells from `column`, `row` (both 1-based) on.
inline std::string Cells(const pc::RunResult& r, int column, int row, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += static_cast<char>(r.CharAt(column + static_cast<int>(i), row));
  }
  return text;
}

}  // namespace testsupport
