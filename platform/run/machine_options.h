// The machine options of a command line: one table row per option, its parser and its help.
//
// Adding an option is one row in kOtherOptions (machine_options.cpp) and, where it stores a
// value, one field in MachineOptions; the parser (option_parser.h) takes every row as getopt_long
// does, abbreviations included; an option of every drive is one name in kDriveOptions
// (drive_options.h), its field in DriveConfig and its group in DriveOptionRows. Nothing here
// touches the host system: the options are only text until the run loop (machine.cpp) opens what
// they name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/program.h"
#include "platform/run/machine_config.h"
#include "platform/run/option_parser.h"

namespace pc {

// What a command line asks for: the machine, with the DOS command line the program sees.
struct MachineOptions {
  MachineConfig machine;
  bool keys_given = false;  // --keys, even an empty script
  std::string report;       // --report FILE; empty: none
  std::string undo_apply;   // --undo-apply FILE: put a journal's changes back instead of a run
  bool force = false;       // --force: with --undo-apply, bytes changed since are put back too
  bool help = false;
  bool version = false;
};

// One machine option (option_parser.h). Its help lines are shown under `section`, sections in
// the order in which the table first names them.
using OptionRow = OptionRowOf<MachineOptions>;

// Every machine option, in the order of the help.
std::span<const OptionRow> MachineOptionTable();

// The options up to the first word that is not one (or up to "--"); the words after them become
// the DOS command tail. A mistake is kExitBadUsage with the one line for stderr (without the
// program name).
std::optional<HostError> ParseMachineOptions(const std::vector<std::string>& args,
                                             MachineOptions& options);

// The whole of --help for `program`, its option lines drawn from the table.
std::string MachineHelp(const ProgramInfo& program);

// The name a program is called by on Linux: "VELDON" is veldon.
std::string CommandName(std::string_view program_name);

}  // namespace pc
