// The PC's 80x25 text screen in mode 3: its cells, the cursor, the attribute and the BIOS
// teletype rules (bell, backspace, line feed, carriage return, wrap at column 80, scroll below
// row 25). The cells are the truth; a terminal only draws them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/api/console.h"
#include "platform/api/program.h"

namespace pc {

// The attribute of the DOS prompt: light grey on black.
inline constexpr std::uint8_t kDosPromptAttribute = 0x07;

class ConsoleScreen {
 public:
  static constexpr int kCells = kScreenColumns * kScreenRows;
  using Cells = std::array<Cell, kCells>;

  // Blank, in the DOS prompt's grey on black, the cursor at the top left.
  ConsoleScreen();

  static constexpr int Index(int column, int row) { return row * kScreenColumns + column; }

  // Takes over the attribute of the cell under the cursor, as a program started from the prompt
  // finds it (without blinking).
  void Startup();
  // Blanks the screen in the current attribute and homes the cursor.
  void Clear();
  // 1-based; a place off the screen is ignored, as the PC's own text window ignores it.
  void GotoXY(int column, int row);
  void ClearToEndOfLine();
  // Writes one character by the teletype rules; true for the bell (07h), which changes no cell
  // and is counted.
  bool Put(std::uint8_t ch);
  void SetIntensity(bool bright);

  const Cells& cells() const { return cells_; }
  int column() const { return column_; }  // 0-based
  int row() const { return row_; }
  int bells() const { return bells_; }
  // 25 rows of UTF-8 text, trailing blanks removed, each ending in "\n".
  std::string Text() const;

 private:
  void LineFeed();

  Cells cells_;
  int column_ = 0;  // 0-based
  int row_ = 0;
  std::uint8_t attribute_;
  int bells_ = 0;
};

}  // namespace pc
