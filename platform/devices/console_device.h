// The console as the PC sees it: the 80x25 text screen, the keyboard and the speaker behind the
// console services of platform/api/console.h.
//
// The 80x25 cell buffer is the truth; a terminal only draws it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/exit_codes.h"
#include "platform/api/program.h"
#include "platform/internal_only.h"

namespace pc {

class ConsoleDevice {
 public:
  struct Options {
    bool scripted = true;     // keys from `keys` only, waits take no time, final screen printed
    std::string keys = {};    // the --keys script (UTF-8)
    bool break_check = true;  // Ctrl-Break (and Ctrl-C on a terminal) ends the program with 255
    std::string speaker_wav = {};  // --speaker FILE, or empty
  };

  virtual ~ConsoleDevice() = default;

  // The operations of platform/api/console.h. ReadKey and every other operation may end the run by
  // throwing ProgramEnd (run_events.h): Ctrl-Break, a used-up key script.
  virtual void Startup() = 0;
  virtual void ClearScreen() = 0;
  virtual void GotoXY(int column, int row) = 0;
  virtual void ClearToEndOfLine() = 0;
  virtual void WriteChar(std::uint8_t ch) = 0;
  // A string, as one request: a live terminal is polled for Ctrl-Break and redrawn once for it.
  virtual void WriteText(std::string_view text) {
    for (char c : text) WriteChar(static_cast<std::uint8_t>(c));
  }
  virtual void SetIntensity(bool bright) = 0;
  virtual std::uint8_t ReadKey() = 0;
  virtual void SpeakerOn(unsigned frequency_hz) = 0;
  virtual void SpeakerOff() = 0;
  virtual void Wait(unsigned milliseconds) = 0;
  virtual unsigned Random(unsigned below) = 0;

  // After the program ended: restores the terminal; writes the WAV file, and returns its failure
  // (kExitCannotOpen) when it could not be written. Safe to call twice: the second does nothing.
  virtual std::optional<HostError> Finish() = 0;

  virtual std::vector<Cell> cells() const = 0;  // 80 x 25, row by row
  virtual int cursor_column() const = 0;        // 1-based
  virtual int cursor_row() const = 0;
  virtual std::vector<Tone> tones() const = 0;
  virtual int bells() const = 0;  // 07h characters written
  // The screen as 25 rows of UTF-8 text, trailing blanks removed, each ending in "\n".
  virtual std::string ScreenText() const = 0;
};

}  // namespace pc
