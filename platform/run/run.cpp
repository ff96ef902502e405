// Starting a program on the simulated PC: from its command line to its end, and what it leaves.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/api/bios.h"
#include "platform/api/console.h"
#include "platform/api/program.h"
#include "platform/host/console/console_keys.h"
#include "platform/host/console/cp437.h"
#include "platform/host/files/fatal_signals.h"
#include "platform/run/command_output.h"
#include "platform/run/machine_options.h"
#include "platform/run/machine_run.h"
#include "platform/run/report.h"
#include "platform/run/run_hints.h"
#include "platform/run/test_hooks.h"
#include "platform/run/undo_apply.h"

namespace pc {
namespace {

// A message for stderr kept on its one line: the words of a command line or a file name may hold
// control bytes, shown as <0Ah>.
std::string OneLine(const std::string& message) {
  return host::Printable(message);
}

struct RunOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// What the run leaves for its report, kept past the run itself.
struct RunState {
  MachineOptions options;
  bool options_parsed = false;
  std::unique_ptr<MachineRun> machine;
  host::RunEnd end = host::RunEnd::Program;
  std::vector<host::RecordedError> host_errors;
};

host::RunEnd EndOf(const ProgramEnd& end) {
  if (end.kind == ProgramEnd::Kind::WarmReboot) return host::RunEnd::WarmReboot;
  if (end.kind == ProgramEnd::Kind::Abort) return host::RunEnd::Abort;
  switch (end.exit_code) {
    case kExitCtrlBreak:
      return host::RunEnd::CtrlBreak;
    case kExitKeysUsedUp:
      return host::RunEnd::KeysUsedUp;
    case kExitConsoleFailed:
    case kExitTerminalTooSmall:
      return host::RunEnd::HostError;
    default:
      return host::RunEnd::Program;
  }
}

// Builds the machine from the options (every file opened before the screen is touched), runs the
// program and takes it down again.
RunOutput RunMachine(const ProgramInfo& program, const std::vector<std::string>& args,
                     bool force_scripted, const TestHooks& hooks, RunResult* capture,
                     RunState& state) {
  RunOutput r;
  const std::string me = CommandName(program.name);
  auto fail = [&](int code, const std::string& message, const char* step) {
    r.exit_code = code;
    r.err = me + ": " + OneLine(message) + "\n";
    state.end = host::RunEnd::HostError;
    state.host_errors.push_back(host::RecordedError{"host", step, {}, {}, {}, {}, message});
    return r;
  };

  MachineOptions& o = state.options;
  if (std::optional<HostError> error = ParseMachineOptions(args, o)) {
    return fail(error->exit_code, error->text, "options");
  }
  state.options_parsed = true;
  if (o.help) {
    r.out = MachineHelp(program);
    return r;
  }
  if (o.version) {
    r.out = VersionText(me);
    return r;
  }

  if (!o.undo_apply.empty()) {
    host::UndoApplied undone = host::ApplyUndoJournal(o.undo_apply, o.force);
    r.exit_code = undone.exit_code;
    r.out = undone.out;
    if (!undone.err.empty()) {
      // Each line with the program's name, as every other stderr line.
      std::size_t start = 0;
      while (start < undone.err.size()) {
        std::size_t end = undone.err.find('\n', start);
        r.err += me + ": " + undone.err.substr(start, end - start) + "\n";
        start = end == std::string::npos ? undone.err.size() : end + 1;
      }
    }
    return r;
  }
  if (struct stat st{}; !o.machine.undo.empty() && ::lstat(o.machine.undo.c_str(), &st) == 0) {
    return fail(kExitBadUsage,
                "--undo " + o.machine.undo +
                    ": the file exists; name a new one (a journal is never "
                    "written over or added to)",
                "options");
  }

  MachineConfig& config = o.machine;
  config.program_path = "C:\\" + std::string(program.name) + ".EXE";
  config.hooks = hooks;
  config.trace_in_memory = capture != nullptr;
  // Live only with a keyboard and a screen: a redirected standard output gets the final screen as
  // text, as a scripted run prints it, rather than terminal drawing codes.
  config.console.scripted =
      force_scripted || o.keys_given || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
  config.console.break_check = program.break_check;
  HostError error;
  state.machine = BuildMachine(config, error);
  if (!state.machine) {
    // An image or file that cannot be opened, else the keys or the terminal.
    return fail(error.exit_code, error.text,
                error.exit_code == kExitCannotOpen ? "start" : "console");
  }
  MachineRun& m = *state.machine;
  if (char* cwd = ::getcwd(nullptr, 0)) {
    m.record.cwd = cwd;
    std::free(cwd);
  }

  std::string message, late_errors;
  {
    MachineScope scope(m);
    if (program.makes_temporaries) dos::NoteLeftoverTemporaries();
    try {
      program.entry();
    } catch (const ProgramEnd& end) {
      r.exit_code = end.exit_code;
      message = end.message;
      state.end = EndOf(end);
      if (state.end == host::RunEnd::HostError) {
        state.host_errors.push_back(
            host::RecordedError{"host", "console", {}, {}, {}, {}, end.message});
      }
    }
    // Files that fail only now (a full disk under the trace or the WAV file) fail the run.
    for (std::optional<HostError> late : {m.machine.console->Finish(), m.trace.Close()}) {
      if (!late) continue;
      late_errors += me + ": " + OneLine(late->text) + "\n";
      state.host_errors.push_back(
          host::RecordedError{"host", "finish", {}, {}, {}, {}, late->text});
      if (r.exit_code == 0) {
        r.exit_code = late->exit_code;
        state.end = host::RunEnd::HostError;
      }
    }
  }
  // Without --keys the run was scripted only because it has no terminal on both ends (a
  // redirected output, say): "the key script" would name something the user never gave.
  if (r.exit_code == kExitKeysUsedUp && !o.keys_given && !force_scripted) {
    message =
        "the program waits for a key, but there is no --keys script and standard input or output "
        "is not a terminal";
  }
  if (config.console.scripted) r.out = m.machine.console->ScreenText();
  // What the host told during the run (a failed flush, a changed disk), then how it ended.
  for (const std::string& notice : m.notices) {
    r.err += me + ": " + notice + "\n";
    state.host_errors.push_back(host::RecordedError{"host", "disk", {}, {}, {}, {}, notice});
  }
  if (m.notice_fails_run && r.exit_code == 0) r.exit_code = kExitCannotOpen;
  if (!message.empty()) r.err += me + ": " + OneLine(message) + "\n";
  r.err += late_errors;
  // Every way the program ended, a drive that was written has its copy saved.
  bool copy_failed = false;
  std::string copy_lines = SaveCopies(m, copy_failed);
  for (std::size_t at = 0; at < copy_lines.size();) {
    std::size_t end = copy_lines.find('\n', at);
    r.err += me + ": " + copy_lines.substr(at, end - at) + "\n";
    at = end + 1;
  }
  if (copy_failed) r.exit_code = kExitCopyFailed;
  if (m.journal != nullptr && !m.journal->path().empty()) {
    r.err += me + ": undo journal: " + m.journal->path() + " (" + me + " --undo-apply " +
             m.journal->path() + " puts the changes back)\n";
  }
  // Last, what the screen left unsaid: advice, not a failure of the run.
  for (const std::string& hint : host::RunHints(m, config)) {
    r.err += me + ": " + OneLine(hint) + "\n";
  }

  if (capture != nullptr) {
    capture->cells = m.machine.console->cells();
    capture->cursor_column = m.machine.console->cursor_column();
    capture->cursor_row = m.machine.console->cursor_row();
    capture->tones = m.machine.console->tones();
    capture->bells = m.machine.console->bells();
    capture->trace = m.trace.lines();
    capture->copies = m.copies;
  }
  return r;
}

// The run, and its report when --report asked for one. The report's temporary file is made
// before the machine is built, so that a run whose report could not be kept never starts.
// `report_text`, when given, takes the report in place of its file.
RunOutput RunProgram(const ProgramInfo& program, const std::vector<std::string>& args,
                     bool force_scripted, const TestHooks& hooks, RunResult* capture,
                     std::string* report_text = nullptr) {
  const std::string me = CommandName(program.name);
  RunState state;
  const std::time_t started = std::time(nullptr);
  // --report is looked for first, so that a run whose other options are wrong still leaves its
  // report (when --report came before the mistake).
  {
    MachineOptions early;
    (void)ParseMachineOptions(args, early);
    state.options.report = early.report;
    // A report named like an image would replace it, even in a run that fails; one handed back
    // in memory replaces nothing.
    if (!early.report.empty()) {
      std::vector<host::NamedFile> outputs = OutputFilesOf(early.machine);
      if (report_text == nullptr) {
        outputs.insert(outputs.begin(), host::NamedFile{"--report", early.report});
      }
      if (std::optional<HostError> same =
              host::CheckOutputs(InputFilesOf(early.machine), outputs)) {
        return RunOutput{same->exit_code, "", me + ": " + same->text + "\n"};
      }
    }
  }
  std::unique_ptr<host::ReportFile> report;
  if (!state.options.report.empty() && report_text == nullptr) {
    report = std::make_unique<host::ReportFile>(state.options.report, hooks.file_fault);
    if (std::optional<HostError> error = report->Begin()) {
      return RunOutput{error->exit_code, "", me + ": " + OneLine(error->text) + "\n"};
    }
  }
  RunOutput r;
  try {
    r = RunMachine(program, args, force_scripted, hooks, capture, state);
  } catch (const std::exception& e) {
    // Nothing of the program's own ends this way; a host failure is reported, not a crash.
    r = RunOutput{kExitInternalError, "", me + ": " + e.what() + "\n"};
    state.end = host::RunEnd::HostError;
    state.host_errors.push_back(host::RecordedError{"host", "internal", {}, {}, {}, {}, e.what()});
  }
  if (!report && (report_text == nullptr || state.options.report.empty())) return r;
  host::ReportInput in;
  in.program = me;
  in.version = BOOTAV_VERSION;
  in.arguments = args;
  if (state.options_parsed) in.command_tail = state.options.machine.command_tail;
  in.read_only = state.options.machine.read_only;
  in.started = started;
  in.ended = std::time(nullptr);
  in.exit_code = r.exit_code;
  in.end = state.end;
  in.memory_path = state.options.machine.memory;
  in.machine = state.machine.get();
  in.host_errors = state.host_errors;
  if (!report) {
    *report_text = host::BuildReport(in);
    return r;
  }
  if (std::optional<HostError> error = report->Commit(host::BuildReport(in))) {
    r.err += me + ": " + OneLine(error->text) + "\n";
    r.exit_code = error->exit_code;
  }
  return r;
}

}  // namespace

int HostMain(int argc, char** argv, const ProgramInfo& program) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  host::InstallFatalSignalHandlers();
  RunOutput r;
  try {
    r = RunProgram(program, args, /*force_scripted=*/false, TestHooks{}, nullptr);
  } catch (const std::exception& e) {
    // Nothing of the program's own ends this way; a host failure is reported, not a crash.
    std::fprintf(stderr, "%s: %s\n", CommandName(program.name).c_str(), e.what());
    return kExitInternalError;
  }
  if (std::optional<std::string> failed = FinishStandardOutput(r.out)) {
    r.err += CommandName(program.name) + ": standard output: " + *failed + "\n";
    if (r.exit_code == 0) r.exit_code = kExitCannotOpen;
  }
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.exit_code;
}

RunResult RunScripted(const ProgramInfo& program, const std::vector<std::string>& args) {
  return RunScripted(program, args, TestHooks{});
}

HostRunResult RunInProcess(const ProgramInfo& program, const std::vector<std::string>& args) {
  host::InstallFatalSignalHandlers();
  HostRunResult result;
  RunOutput r;
  try {
    r = RunProgram(program, args, /*force_scripted=*/false, TestHooks{}, nullptr, &result.report);
  } catch (const std::exception& e) {
    // As HostMain tells it.
    r = RunOutput{kExitInternalError, "", CommandName(program.name) + ": " + e.what() + "\n"};
  }
  result.exit_code = r.exit_code;
  result.stderr_text = std::move(r.err);
  return result;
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
  return Current().command_tail;
}
std::string_view DosProgramPath() {
  return Current().program_path;
}

void DosTerminate(std::uint8_t exit_code) {
  throw ProgramEnd{exit_code, ""};
}

}  // namespace pc
