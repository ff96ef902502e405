// The real terminal under a live console: raw keys, its size, output, and putting it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/api/exit_codes.h"
#include "platform/internal_only.h"

namespace pc::host {

// Keys come from standard input, output goes to standard output. While a Terminal lives, the
// keyboard is raw (no line editing, no echo, no signals from Ctrl-C or Ctrl-Z); the settings it
// found come back when it is destroyed, at exit, and on a fatal signal.
class Terminal {
 public:
  // Null, with `error` and the terminal untouched, when standard input is not a terminal, another
  // Terminal lives (kExitConsoleFailed), or the window has fewer than `min_columns` x `min_rows`
  // (kExitTerminalTooSmall).
  static std::unique_ptr<Terminal> Take(int min_columns, int min_rows, HostError& error);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // What to send when the terminal is given back, also from a signal handler: at most
  // kMaxFarewell bytes, for instance a colour reset and a cursor move.
  static constexpr std::size_t kMaxFarewell = 64;
  void SetFarewell(std::string_view bytes);

  // Writes all of `bytes`; false with the reason in `error` when the terminal refuses them.
  bool Write(std::string_view bytes, HostError& error);
  // Waits up to `timeout_ms` (negative: for ever) for key bytes and reads what is there. Returns
  // the count, 0 when the time passed without input, -1 when the keyboard is gone (end of file
  // or a read error), with the reason in `error`.
  int Read(std::uint8_t* buffer, std::size_t size, int timeout_ms, HostError& error);

  // Whether the window changed size since the last call (a key wait then ends early, reading
  // nothing); columns() and rows() are then the new size.
  bool TakeResize();

  // Sends the farewell and restores the settings; later calls do nothing.
  void Restore();

 private:
  Terminal(int columns, int rows) : columns_(columns), rows_(rows) {}
  int columns_;
  int rows_;
};

}  // namespace pc::host
