// The text screen drawn live on a terminal: the bottom 25 rows, only the cells that changed.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "platform/host/console/console_screen.h"
#include "platform/host/console/terminal.h"
#include "platform/internal_only.h"

namespace pc::host {

class TerminalScreen {
 public:
  // Makes room for the screen at the bottom of `terminal` and draws `screen` there.
  bool Begin(Terminal& terminal, const ConsoleScreen& screen, HostError& error);
  // Draws the cells that changed since the last time and puts the cursor where the screen has it.
  bool Draw(Terminal& terminal, const ConsoleScreen& screen, HostError& error);
  // The window changed size: the screen is drawn whole at the bottom of the new window; while the
  // window is under 80x25 one line says so and nothing else is drawn (too_small()). When it has
  // grown back, a line of the host's says so, and how many keys were typed meanwhile and
  // `discarded_keys`: on the row above the screen, or where the window has no such row, over the
  // screen's top row (the program's cells are kept, and drawn there again at DismissNotice).
  bool Resize(Terminal& terminal, const ConsoleScreen& screen, std::size_t discarded_keys,
              HostError& error);
  bool too_small() const { return too_small_; }
  // The line that told of the grown window goes at the next key typed.
  bool notice_shown() const { return notice_ != Notice::kNone; }
  bool DismissNotice(Terminal& terminal, const ConsoleScreen& screen, HostError& error);

 private:
  enum class Notice { kNone, kAboveScreen, kOverTopRow };
  bool ShowGrownNotice(Terminal& terminal, const ConsoleScreen& screen, std::size_t discarded_keys,
                       HostError& error);
  // What the terminal is sent when the run ends (or a signal ends it): where the shell goes on.
  void SetFarewell(Terminal& terminal, const ConsoleScreen& screen);

  // What the terminal shows: its first row of the screen, the cells drawn and the last move.
  int area_top_ = 1;
  int bottom_ = 1;  // the terminal's last row
  std::string farewell_;
  bool too_small_ = false;
  Notice notice_ = Notice::kNone;
  bool top_row_stale_ = false;  // the terminal shows something else over the screen's top row
  ConsoleScreen::Cells drawn_{};
  bool drawn_valid_ = false;
  int terminal_cursor_ = -1;
  int terminal_attribute_ = -1;  // the colours the terminal draws in, -1 when not known
};

}  // namespace pc::host
