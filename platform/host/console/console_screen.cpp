// The text screen model and the BIOS teletype rules.
#include "platform/host/console/console_screen.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/host/console/cp437.h"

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
  // Built in one buffer, each row cut after its last glyph that is not a blank: a string per
  // row, then a character at a time, were each a large part of a scripted run's instructions.
  constexpr std::size_t kMaxGlyphBytes = 4;
  std::array<char, kScreenRows*(kScreenColumns * kMaxGlyphBytes + 1)> buffer;
  char* out = buffer.data();
  for (int r = 0; r < kScreenRows; ++r) {
    char* kept = out;
    for (int c = 0; c < kScreenColumns; ++c) {
      const std::uint8_t ch = cells_[Index(c, r)].ch;
      // From the blank to 7Eh code page 437 is ASCII: the byte is its own glyph.
      if (ch >= 0x20 && ch <= 0x7E) {
        *out++ = static_cast<char>(ch);
        if (ch != ' ') kept = out;
        continue;
      }
      const std::string_view glyph = host::Cp437Glyph(ch);
      for (const char byte : glyph) *out++ = byte;
      if (glyph != " ") kept = out;
    }
    out = kept;
    *out++ = '\n';
  }
  return std::string(buffer.data(), out);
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
