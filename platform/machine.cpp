// Starting a program on the simulated PC: from its command line to its end, and what it leaves.
#include "platform/machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/host/cp437.h"
#include "platform/host/machine_state.h"
#include "platform/host/test_hooks.h"
#include "platform/machine_options.h"

namespace pc {
namespace {

struct RunOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Builds the machine from the options (every file opened before the screen is touched), runs the
// program and takes it down again.
RunOutput RunProgram(const ProgramInfo& program, const std::vector<std::string>& args,
                     bool force_scripted, const TestHooks& hooks, RunResult* capture) {
  RunOutput r;
  const std::string me = CommandName(program.name);
  auto fail = [&](int code, const std::string& message) {
    r.exit_code = code;
    r.err = me + ": " + message + "\n";
    return r;
  };

  MachineOptions o;
  if (std::optional<std::string> error = ParseMachineOptions(args, o)) {
    return fail(kExitBadUsage, *error);
  }
  if (o.help) {
    r.out = MachineHelp(program);
    return r;
  }
  if (o.version) {
    r.out = me + " " + BOOTAV_VERSION + "\n";
    return r;
  }

  host::MachineConfig& config = o.machine;
  config.program_path = "C:\\" + std::string(program.name) + ".EXE";
  config.hooks = hooks;
  config.trace_in_memory = capture != nullptr;
  // Live only with a keyboard and a screen: a redirected standard output gets the final screen as
  // text, as a scripted run prints it, rather than terminal drawing codes.
  config.console.scripted =
      force_scripted || o.keys_given || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
  config.console.break_check = program.break_check;
  HostError error;
  std::unique_ptr<host::Machine> machine = host::BuildMachine(config, error);
  if (!machine) return fail(error.exit_code, error.text);
  host::Machine& m = *machine;

  std::string message, late_errors;
  {
    host::MachineScope scope(m);
    try {
      program.entry();
    } catch (const host::ProgramEnd& end) {
      r.exit_code = end.exit_code;
      message = end.message;
    }
    // Files that fail only now (a full disk under the trace or the WAV file) fail the run.
    for (std::optional<HostError> late : {m.console->Finish(), m.trace.Close()}) {
      if (!late) continue;
      late_errors += me + ": " + late->text + "\n";
      if (r.exit_code == 0) r.exit_code = late->exit_code;
    }
  }
  // Without --keys the run was scripted only because it has no terminal on both ends (a
  // redirected output, say): "the key script" would name something the user never gave.
  if (r.exit_code == kExitKeysUsedUp && !o.keys_given && !force_scripted) {
    message =
        "the program waits for a key, but there is no --keys script and standard input or output "
        "is not a terminal";
  }
  if (config.console.scripted) r.out = m.console->ScreenText();
  if (!message.empty()) r.err = me + ": " + message + "\n";
  r.err += late_errors;

  if (capture != nullptr) {
    capture->cells = m.console->cells();
    capture->cursor_column = m.console->cursor_column();
    capture->cursor_row = m.console->cursor_row();
    capture->tones = m.console->tones();
    capture->bells = m.console->bells();
    capture->trace = m.trace.lines();
  }
  return r;
}

}  // namespace

int HostMain(int argc, char** argv, const ProgramInfo& program) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  RunOutput r;
  try {
    r = RunProgram(program, args, /*force_scripted=*/false, TestHooks{}, nullptr);
  } catch (const std::exception& e) {
    // Nothing of the program's own ends this way; a host failure is reported, not a crash.
    std::fprintf(stderr, "%s: %s\n", CommandName(program.name).c_str(), e.what());
    return kExitInternalError;
  }
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.exit_code;
}

RunResult RunScripted(const ProgramInfo& program, const std::vector<std::string>& args) {
  return RunScripted(program, args, TestHooks{});
}

RunResult RunScripted(const ProgramInfo& program, const std::vector<std::string>& args,
                      const TestHooks& hooks) {
  RunResult result;
  RunOutput r = RunProgram(program, args, /*force_scripted=*/true, hooks, &result);
  result.exit_code = r.exit_code;
  result.stdout_text = r.out;
  result.stderr_text = r.err;
  return result;
}

std::string RunResult::Row(int row) const {
  std::string text;
  if (row < 1 || row > kScreenRows || cells.size() < std::size_t{kScreenColumns * kScreenRows}) {
    return text;
  }
  for (int c = 1; c <= kScreenColumns; ++c) text += host::Cp437Glyph(CharAt(c, row));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::uint8_t RunResult::CharAt(int column, int row) const {
  std::size_t i = static_cast<std::size_t>((row - 1) * kScreenColumns + (column - 1));
  return i < cells.size() ? cells[i].ch : 0;
}

std::uint8_t RunResult::AttributeAt(int column, int row) const {
  std::size_t i = static_cast<std::size_t>((row - 1) * kScreenColumns + (column - 1));
  return i < cells.size() ? cells[i].attribute : 0;
}

std::string_view DosCommandTail() {
  return host::Current().command_tail;
}
std::string_view DosProgramPath() {
  return host::Current().program_path;
}

void DosTerminate(std::uint8_t exit_code) {
  throw host::ProgramEnd{exit_code, ""};
}

}  // namespace pc
