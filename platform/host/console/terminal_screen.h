// The text screen drawn live on a terminal: the bottom 25 rows, only the cells that changed.
#pragma once

#include <array>
#include <string>

#include "platform/host/console/console_screen.h"
#include "platform/internal_only.h"
#include "platform/host/console/terminal.h"

namespace pc::host {

class TerminalScreen {
 public:
  // Makes room for the screen at the bottom of `terminal` and draws `screen` there.
  bool Begin(Terminal& terminal, const ConsoleScreen& screen, std::string& error);
  // Draws the cells that changed since the last time and puts the cursor where the screen has it.
  bool Draw(Terminal& terminal, const ConsoleScreen& screen, std::string& error);
  // The window changed size: the screen is drawn whole at the bottom of the new window; while the
  // window is under 80x25 one line says so and nothing else is drawn (too_small()).
  bool Resize(Terminal& terminal, const ConsoleScreen& screen, std::string& error);
  bool too_small() const { return too_small_; }

 private:
  // What the terminal is sent when the run ends (or a signal ends it): where the shell goes on.
  void SetFarewell(Terminal& terminal, const ConsoleScreen& screen);

  // What the terminal shows: its first row of the screen, the cells drawn and the last move.
  int area_top_ = 1;
  int bottom_ = 1;  // the terminal's last row
  std::string farewell_;
  bool too_small_ = false;
  ConsoleScreen::Cells drawn_{};
  bool drawn_valid_ = false;
  int terminal_cursor_ = -1;
  int terminal_attribute_ = -1;  // the colours the terminal draws in, -1 when not known
};

}  // namespace pc::host
