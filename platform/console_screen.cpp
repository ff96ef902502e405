// The text screen model and the BIOS teletype rules.
#include "platform/console_screen.h"

#include <algorithm>

#include "platform/host/cp437.h"

namespace pc {
namespace {

constexpr std::uint8_t kBlank = ' ';
constexpr std::uint8_t kBlinkBit = 0x80;

}  // namespace

ConsoleScreen::ConsoleScreen() : attribute_(kDosPromptAttribute) {
  cells_.fill(Cell{kBlank, kDosPromptAttribute});
}

void ConsoleScreen::Startup() {
  // Mode 3 is the only mode there is; the attribute is the prompt's.
  attribute_ = static_cast<std::uint8_t>(cells_[Index(column_, row_)].attribute & ~kBlinkBit);
}

void ConsoleScreen::Clear() {
  cells_.fill(Cell{kBlank, attribute_});
  column_ = row_ = 0;
}

void ConsoleScreen::GotoXY(int column, int row) {
  if (column >= 1 && column <= kScreenColumns && row >= 1 && row <= kScreenRows) {
    column_ = column - 1;
    row_ = row - 1;
  }
}

void ConsoleScreen::ClearToEndOfLine() {
  for (int c = column_; c < kScreenColumns; ++c) cells_[Index(c, row_)] = Cell{kBlank, attribute_};
}

bool ConsoleScreen::Put(std::uint8_t ch) {
  switch (ch) {
    case kBell:
      ++bells_;
      return true;
    case kBackspace:
      if (column_ > 0) --column_;
      return false;
    case kLineFeed:
      LineFeed();
      return false;
    case kCarriageReturn:
      column_ = 0;
      return false;
    default:
      cells_[Index(column_, row_)] = Cell{ch, attribute_};
      if (++column_ == kScreenColumns) {
        column_ = 0;
        LineFeed();
      }
      return false;
  }
}

void ConsoleScreen::SetIntensity(bool bright) {
  attribute_ = bright ? static_cast<std::uint8_t>(attribute_ | kIntensityBit)
                      : static_cast<std::uint8_t>(attribute_ & ~kIntensityBit);
}

std::string ConsoleScreen::Text() const {
  // Built in place: a string per row was a quarter of a scripted run's instructions.
  std::string text;
  text.reserve(kScreenRows * (kScreenColumns + 1));
  for (int r = 0; r < kScreenRows; ++r) {
    const std::size_t line_start = text.size();
    for (int c = 0; c < kScreenColumns; ++c) {
      // From the blank to 7Eh code page 437 is ASCII: the byte is its own glyph.
      const std::uint8_t ch = cells_[Index(c, r)].ch;
      if (ch >= 0x20 && ch <= 0x7E) {
        text += static_cast<char>(ch);
      } else {
        text += host::Cp437Glyph(ch);
      }
    }
    while (text.size() > line_start && text.back() == ' ') text.pop_back();
    text += '\n';
  }
  return text;
}

// Below the last row the screen scrolls up one row and the new row takes the current attribute.
void ConsoleScreen::LineFeed() {
  if (row_ + 1 < kScreenRows) {
    ++row_;
    return;
  }
  std::move(cells_.begin() + kScreenColumns, cells_.end(), cells_.begin());
  std::fill(cells_.end() - kScreenColumns, cells_.end(), Cell{kBlank, attribute_});
}

}  // namespace pc
