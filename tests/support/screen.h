// Reading a screen, a finished run's or a console's cells: characters as the code page has them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/api/console.h"
#include "platform/api/program.h"

namespace testsupport {

// Row `row` (1-based) of `cells` (80 x 25, row by row) as code page bytes, trailing blanks
// removed.
inline std::string RowBytes(const std::vector<pc::Cell>& cells, int row) {
  std::string s;
  for (int column = 0; column < pc::kScreenColumns; ++column) {
    s += static_cast<char>(
        cells.at(static_cast<std::size_t>((row - 1) * pc::kScreenColumns + column)).ch);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The character bytes of `length` cells from `column`, `row` (both 1-based) on.
inline std::string Cells(const pc::RunResult& r, int column, int row, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += static_cast<char>(r.CharAt(column + static_cast<int>(i), row));
  }
  return text;
}

}  // namespace testsupport
