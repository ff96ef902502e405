// The exit codes of the host, and the failure value that carries one of them with its text.
//
// A program's own codes (0, and 255 after Ctrl-Break) pass through unchanged.
#pragma once

#include <string>

namespace pc {

inline constexpr int kExitBadUsage = 2;          // a bad option or value (a key script included)
inline constexpr int kExitCannotOpen = 3;        // an image, memory, trace or speaker file unusable
inline constexpr int kExitKeysUsedUp = 4;        // the key script ran out while the program waited
inline constexpr int kExitTerminalTooSmall = 5;  // the terminal has fewer than 80x25 cells
inline constexpr int kExitConsoleFailed = 6;     // the terminal could not be read or written
inline constexpr int kExitReportFailed = 7;      // the --report file could not be written
inline constexpr int kExitCopyFailed = 8;        // a copy asked for by --fda-out could not be saved
inline constexpr int kExitUndoIncomplete = 9;    // --undo-apply left a change as it was
inline constexpr int kExitInternalError = 70;    // a host failure nothing else names (EX_SOFTWARE)
inline constexpr int kExitCtrlBreak = 255;

// Every exit code of the host. A new one: its constant above, its entry here and its row in the
// README's exit-code table (a test holds the two lists to each other).
inline constexpr int kHostExitCodes[] = {
    kExitBadUsage,      kExitCannotOpen,   kExitKeysUsedUp, kExitTerminalTooSmall,
    kExitConsoleFailed, kExitReportFailed, kExitCopyFailed, kExitUndoIncomplete,
    kExitInternalError, kExitCtrlBreak,
};

// Why the host could not do what was asked: the exit code the run ends with and one line for
// stderr, without the program name ("disk.img: No such file or directory").
//
// Every host failure is one of these, in one of two shapes: a function that makes something
// returns it (null or empty when it could not) and fills a `HostError& error`; one that only
// does something returns std::optional<HostError>, empty when it was done. What the programs
// see stays what the PC gives them: BIOS status bytes and DOS carry flags, never a HostError.
struct HostError {
  int exit_code = kExitInternalError;
  std::string text;
};

}  // namespace pc
