// The machine options of a command line: one table row per option, its parser and its help.
//
// Adding an option is one row in kOtherOptions (machine_options.cpp) and, where it stores a
// value, one field in MachineOptions; an option of every drive is one name in kDriveOptions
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

// Where an option's help is shown.
enum class Listed : std::uint8_t {
  kOwnLines,        // its own lines: the name, its value, the help text
  kBesidePrevious,  // named beside the previous row ("--fda IMAGE, --fdb IMAGE"), sharing its text
  kNot,             // not listed: the previous row's text mentions it
};

// One machine option. Its help lines are shown under `section`, sections in the order in which
// the table first names them.
struct OptionRow {
  std::string_view name = {};   // "--fda"
  std::string_view value = {};  // what the help calls its value ("IMAGE"); empty for a switch
  std::string_view section = {};
  std::string_view help = {};  // filled to the width of --help ('\n' counts as a blank)
  // Stores `value` (empty for a switch) into `options`; an error is the one line for stderr.
  std::optional<std::string> (*store)(std::string_view name, const std::string& value,
                                      MachineOptions& options) = nullptr;
  Listed listed = Listed::kOwnLines;
  // Options that may be given more than once (each use adds); a later use of any other replaces
  // what an earlier one stored.
  bool repeats = false;
};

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
