// Drawing the text screen on a terminal with cursor moves and SGR colours.
#include "platform/host/console/terminal_screen.h"

#include <algorithm>
#include <cstdint>

#include "platform/host/console/cp437.h"

namespace pc::host {
namespace {

constexpr std::uint8_t kForegroundBits = 0x07;
constexpr int kBackgroundShift = 4;

// CGA colour numbers (blue = 1, red = 4) in the order of the terminal's SGR colours (red = 1).
constexpr std::array<int, 8> kCgaToSgr = {0, 4, 2, 6, 1, 5, 3, 7};

std::string SgrFor(std::uint8_t attribute) {
  std::string s = "\x1b[0";
  if (attribute & kIntensityBit) s += ";1";
  int fg = attribute & kForegroundBits;
  int bg = (attribute >> kBackgroundShift) & kForegroundBits;
  // Grey on black is the terminal's own colours, whatever its theme makes of them.
  if (fg != (kDosPromptAttribute & kForegroundBits) || bg != 0) {
    s += ";3" + std::to_string(kCgaToSgr[fg]) + ";4" + std::to_string(kCgaToSgr[bg]);
  }
  return s + "m";
}

std::string CursorTo(int terminal_row, int terminal_column) {
  return "\x1b[" + std::to_string(terminal_row) + ";" + std::to_string(terminal_column) + "H";
}

// Whether a cell shows anything: a character, or a background colour.
bool Shows(const Cell& cell) {
  return (cell.ch != ' ' && cell.ch != 0) || ((cell.attribute >> kBackgroundShift) & 0x07) != 0;
}

}  // namespace

// As on DOS, the screen stays where it is when the program ends: the shell's prompt comes at
// column 1 of the first row below everything the program left (the cursor's row included), and
// the terminal scrolls only when that row is past the screen.
void TerminalScreen::SetFarewell(Terminal& terminal, const ConsoleScreen& screen) {
  int last = screen.row();
  const ConsoleScreen::Cells& cells = screen.cells();
  for (int i = ConsoleScreen::kCells - 1; i / kScreenColumns > last; --i) {
    if (Shows(cells[static_cast<std::size_t>(i)])) {
      last = i / kScreenColumns;
      break;
    }
  }
  const std::string to =
      last + 1 < kScreenRows ? CursorTo(area_top_ + last + 1, 1) : CursorTo(bottom_, 1) + "\r\n";
  if (to != farewell_) {
    farewell_ = to;
    terminal.SetFarewell("\x1b[0m" + to);
  }
}

bool TerminalScreen::Begin(Terminal& terminal, const ConsoleScreen& screen, HostError& error) {
  // 24 line feeds from the line below the command put that line at the top of the bottom 25
  // rows, scrolling the shell's output up as far as needed and no further.
  area_top_ = terminal.rows() - kScreenRows + 1;
  bottom_ = terminal.rows();
  return terminal.Write(std::string(kScreenRows - 1, '\n'), error) && Draw(terminal, screen, error);
}

bool TerminalScreen::Resize(Terminal& terminal, const ConsoleScreen& screen,
                            std::size_t discarded_keys, HostError& error) {
  const bool was_small = too_small_;
  too_small_ = terminal.columns() < kScreenColumns || terminal.rows() < kScreenRows;
  drawn_valid_ = false;
  terminal_cursor_ = -1;
  terminal_attribute_ = -1;
  farewell_.clear();
  notice_ = Notice::kNone;
  top_row_stale_ = false;
  // The old drawing is wherever the terminal's reflow put it: start from a clear window.
  std::string out = "\x1b[0m\x1b[2J\x1b[1;1H";
  if (too_small_) {
    out += "the terminal has " + std::to_string(terminal.columns()) + "x" +
           std::to_string(terminal.rows()) + " cells; " + std::to_string(kScreenColumns) + "x" +
           std::to_string(kScreenRows) + " are needed";
    terminal.SetFarewell("\x1b[0m\r\n");
    return terminal.Write(out, error);
  }
  area_top_ = terminal.rows() - kScreenRows + 1;
  bottom_ = terminal.rows();
  return terminal.Write(out, error) && Draw(terminal, screen, error) &&
         (!was_small || ShowGrownNotice(terminal, screen, discarded_keys, error));
}

// Said in the words of the line it follows ("the terminal has 60x20 cells; 80x25 are needed"), and
// in at most one screen row.
bool TerminalScreen::ShowGrownNotice(Terminal& terminal, const ConsoleScreen& screen,
                                     std::size_t discarded_keys, HostError& error) {
  std::string text = "the terminal has " + std::to_string(terminal.columns()) + "x" +
                     std::to_string(terminal.rows()) + " cells again";
  if (discarded_keys == 1) {
    text += "; 1 key typed meanwhile was discarded";
  } else if (discarded_keys > 1) {
    text += "; " + std::to_string(discarded_keys) + " keys typed meanwhile were discarded";
  }
  text.resize(std::min<std::size_t>(text.size(), kScreenColumns));
  std::string out;
  if (area_top_ > 1) {
    notice_ = Notice::kAboveScreen;
    out = "\x1b[0m" + CursorTo(area_top_ - 1, 1) + text;
  } else {
    // Shown apart from the program's text, in reverse video across the whole row.
    notice_ = Notice::kOverTopRow;
    top_row_stale_ = true;
    text.resize(kScreenColumns, ' ');
    out = "\x1b[0;7m" + CursorTo(area_top_, 1) + text + "\x1b[0m";
  }
  terminal_cursor_ = -1;
  terminal_attribute_ = -1;
  return terminal.Write(out, error) && Draw(terminal, screen, error);
}

bool TerminalScreen::DismissNotice(Terminal& terminal, const ConsoleScreen& screen,
                                   HostError& error) {
  if (notice_ == Notice::kNone) return true;
  std::string out;
  if (notice_ == Notice::kAboveScreen) out = "\x1b[0m" + CursorTo(area_top_ - 1, 1) + "\x1b[2K";
  // Over the top row, the program's cells come back with the drawing below (top_row_stale_).
  notice_ = Notice::kNone;
  terminal_cursor_ = -1;
  terminal_attribute_ = -1;
  return (out.empty() || terminal.Write(out, error)) && Draw(terminal, screen, error);
}

bool TerminalScreen::Draw(Terminal& terminal, const ConsoleScreen& screen, HostError& error) {
  if (too_small_) return true;
  std::string out;
  int at = terminal_cursor_;  // the cell the terminal's cursor is on, -1 when not known
  const ConsoleScreen::Cells& cells = screen.cells();
  for (int i = 0; i < ConsoleScreen::kCells; ++i) {
    const bool top_row = i < kScreenColumns;
    // Under the notice the cells wait for it to go.
    if (top_row && notice_ == Notice::kOverTopRow) continue;
    const Cell& cell = cells[static_cast<std::size_t>(i)];
    const Cell& old = drawn_[static_cast<std::size_t>(i)];
    if (drawn_valid_ && !(top_row && top_row_stale_) && cell.ch == old.ch &&
        cell.attribute == old.attribute) {
      continue;
    }
    if (at != i) out += CursorTo(area_top_ + i / kScreenColumns, i % kScreenColumns + 1);
    if (cell.attribute != terminal_attribute_) {
      out += SgrFor(cell.attribute);
      terminal_attribute_ = cell.attribute;
    }
    out += Cp437Glyph(cell.ch);
    // At column 80 the terminal's cursor stays put, waiting to wrap: place it anew.
    at = (i + 1) % kScreenColumns == 0 ? -1 : i + 1;
  }
  drawn_ = cells;
  drawn_valid_ = true;
  top_row_stale_ = notice_ == Notice::kOverTopRow;
  SetFarewell(terminal, screen);
  const int cursor = ConsoleScreen::Index(screen.column(), screen.row());
  if (at != cursor) out += CursorTo(area_top_ + screen.row(), screen.column() + 1);
  terminal_cursor_ = cursor;
  return out.empty() || terminal.Write(out, error);
}

}  // namespace pc::host
