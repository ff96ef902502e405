// Starting a program on the simulated PC: from a Linux command line, or in-process for tests.
//
//   PROGRAM [machine options] [--] [DOS command line]
//
// The machine options name the drives, memory, keys and trace; everything after them is the DOS
// command tail that the program sees (platform/api/bios.h: DosCommandTail).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/exit_codes.h"

namespace pc {

// What a program tells the host about itself.
struct ProgramInfo {
  std::string_view name;     // "VELDON": the program's path becomes C:\VELDON.EXE
  std::string_view summary;  // one line for --help
  bool break_check = true;   // Ctrl-Break (and Ctrl-C on a terminal) ends the program with 255
  // Runs the program; it ends by returning (exit code 0) or through DosTerminate.
  void (*entry)() = nullptr;
  // Makes files with DosCreateTemporary: each run first tells of those a killed run left behind
  // (the others never list the working directory for them).
  bool makes_temporaries = false;
  // The program's own exit codes besides 0 (and 255, with break_check), for --help: the codes
  // ("10-15") and what they mean; none when empty.
  std::string_view own_exit_codes = {};
  std::string_view own_exit_meaning = {};
};

// The real binary's main: parses the options, builds the machine, runs the program.
int HostMain(int argc, char** argv, const ProgramInfo& program);

// One cell of the text screen.
struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attribute = 0x07;
};

struct Tone {
  unsigned frequency_hz = 0;
  std::uint64_t start_ms = 0;  // on the machine's clock (scripted waits advance it)
  std::uint64_t length_ms = 0;
};

// A copy asked for by --fda-out (--fdb-out, --hda-out, --hdb-out), after the run.
struct CopyOutcome {
  std::string option;  // "--fda-out"
  std::string path;
  bool written = false;     // false when the program wrote nothing to the drive (no file made)
  std::uint64_t bytes = 0;  // the file's size when written
  std::uint64_t bad_sectors = 0;  // sectors that read with an error, saved as they read
};

// What a scripted run leaves behind, for tests.
struct RunResult {
  int exit_code = 0;
  std::vector<Cell> cells;  // 80 x 25, row by row
  int cursor_column = 1;    // 1-based
  int cursor_row = 1;
  std::vector<Tone> tones;
  int bells = 0;                    // 07h characters written (each sounds the bell)
  std::string stdout_text;          // what HostMain would print: the final screen as UTF-8 text
  std::string stderr_text;          // what HostMain would print on stderr
  std::vector<std::string> trace;   // the --trace lines, when the arguments asked for none
  std::vector<CopyOutcome> copies;  // in drive order, one per copy option given

  // Row `row` (1-based) as UTF-8, trailing blanks removed.
  std::string Row(int row) const;
  // The byte at column, row (1-based), and its attribute.
  std::uint8_t CharAt(int column, int row) const;
  std::uint8_t AttributeAt(int column, int row) const;
};

// Runs the program in-process exactly as HostMain would with these arguments (the words after the
// program name), always scripted: keys only from --keys, final screen in stdout_text. A trace is
// always recorded into RunResult::trace. (platform/run/test_hooks.h adds one with test hooks.)
RunResult RunScripted(const ProgramInfo& program, const std::vector<std::string>& args);

// What HostMain leaves of a run made in-process by RunInProcess.
struct HostRunResult {
  int exit_code = 0;
  std::string report;       // the report --report asked for, its JSON text; "" when none was made
  std::string stderr_text;  // what HostMain would print on stderr
};

// Runs the program in-process exactly as HostMain would with these arguments (the words after the
// program name), for a caller that runs many in one process and reads each report once: the
// report that --report names is handed back in HostRunResult::report rather than written, flushed
// and renamed into that file (--report then only names it, and is checked as HostMain checks
// it). The final screen HostMain would print on standard output is dropped.
HostRunResult RunInProcess(const ProgramInfo& program, const std::vector<std::string>& args);

}  // namespace pc
