// The exit codes of the host, and the failure value that carries one of them with its text.
//
// The README's exit-code table lists these; a program's own codes (0, and 255 after Ctrl-Break)
// pass through unchanged.
#pragma once

#include <string>

namespace pc {

inline constexpr int kExitBadUsage = 2;          // a bad option or value (a key script included)
inline constexpr int kExitCannotOpen = 3;        // an image, memory, trace or speaker file unusable
inline constexpr int kExitKeysUsedUp = 4;        // the key script ran out while the program waited
inline constexpr int kExitTerminalTooSmall = 5;  // the terminal has fewer than 80x25 cells
inline constexpr int kExitConsoleFailed = 6;     // the terminal could not be read or written
inline constexpr int kExitInternalError = 70;    // a host failure nothing else names (EX_SOFTWARE)
inline constexpr int kExitCtrlBreak = 255;

// Why the host could not do what was asked: the exit code the run ends with and one line for
// stderr, without the program name ("disk.img: No such file or directory").
struct HostError {
  int exit_code = kExitInternalError;
  std::string text;
};

}  // namespace pc
