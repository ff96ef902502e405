// Starting a program on the simulated PC: the machine options, the machine, the run.
#include "platform/machine.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/host/cp437.h"
#include "platform/host/machine_state.h"

namespace pc {
namespace {

host::Machine* current_machine = nullptr;

// DOS hands a program at most 126 characters of command tail (127 bytes at PSP:81h, the last
// being the carriage return).
constexpr std::size_t kMaxCommandTail = 126;

constexpr std::size_t kSlotA = 0, kSlotB = 1, kSlotC = 2, kSlotD = 3;

struct Options {
  std::array<std::string, 4> images;                 // by drive slot
  std::array<std::optional<host::Geometry>, 2> chs;  // hda, hdb
  std::string memory;
  std::optional<std::uint16_t> memory_kb;
  std::optional<std::string> keys;
  std::string trace;
  std::string speaker;
  host::DosConfig dos;
  std::vector<std::string> tail_words;
  bool help = false;
  bool version = false;
};

// A command-line mistake: one line for stderr.
struct UsageError {
  std::string message;
};

bool ParseUnsigned(std::string_view text, unsigned long& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

host::Geometry ParseChs(const std::string& option, const std::string& value) {
  std::vector<unsigned long> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    unsigned long n = 0;
    std::string_view piece(value.data() + start,
                           (comma == std::string::npos ? value.size() : comma) - start);
    if (!ParseUnsigned(piece, n))
      parts.push_back(0);
    else
      parts.push_back(n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The BIOS register form holds 10 bits of cylinder, 8 of head and 6 of sector (heads count
  // to 255, as DOS could not use a 256th).
  constexpr unsigned long kMaxCylinders = 1024, kMaxHeads = 255, kMaxSectors = 63;
  if (parts.size() != 3 || parts[0] < 1 || parts[0] > kMaxCylinders || parts[1] < 1 ||
      parts[1] > kMaxHeads || parts[2] < 1 || parts[2] > kMaxSectors) {
    throw UsageError{option + ": expected C,H,S with C 1-1024, H 1-255, S 1-63, got '" + value +
                     "'"};
  }
  return host::Geometry{static_cast<std::uint32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                        static_cast<std::uint32_t>(parts[2])};
}

DosVersion ParseDosVersion(const std::string& value) {
  std::size_t dot = value.find('.');
  unsigned long major = 0, minor = 0;
  std::string_view minor_text =
      dot == std::string::npos ? std::string_view() : std::string_view(value).substr(dot + 1);
  bool ok = dot != std::string::npos &&
            ParseUnsigned(std::string_view(value).substr(0, dot), major) && major >= 1 &&
            major <= 99 && (minor_text.size() == 1 || minor_text.size() == 2) &&
            ParseUnsigned(minor_text, minor);
  if (!ok) throw UsageError{"--dos: expected a version such as 3.30 or 6.22, got '" + value + "'"};
  // "3.3" is 3.30: DOS counts the minor version in hundredths.
  if (minor_text.size() == 1) minor *= 10;
  return DosVersion{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
}

char ParseDriveLetter(std::string_view text) {
  if (text.size() != 2 || text[1] != ':') return 0;
  char c = text[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return (c >= 'A' && c <= 'Z') ? c : 0;
}

std::pair<char, char> ParseSubst(const std::string& value) {
  std::size_t eq = value.find('=');
  char from = eq == std::string::npos ? 0 : ParseDriveLetter(std::string_view(value).substr(0, eq));
  char to = eq == std::string::npos ? 0 : ParseDriveLetter(std::string_view(value).substr(eq + 1));
  if (from == 0 || to == 0 || from == to) {
    throw UsageError{"--subst: expected X:=Y: with two different drive letters, got '" + value +
                     "'"};
  }
  return {from, to};
}

Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  std::size_t i = 0;
  auto take_value = [&](const std::string& option, std::optional<std::string>& inline_value) {
    if (inline_value) return *inline_value;
    if (i + 1 >= args.size()) throw UsageError{option + ": a value is needed"};
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-' || arg[1] != '-') break;  // the DOS command line starts
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (std::size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--help") {
      o.help = true;
    } else if (name == "--version") {
      o.version = true;
    } else if (name == "--fda") {
      o.images[kSlotA] = take_value(name, inline_value);
    } else if (name == "--fdb") {
      o.images[kSlotB] = take_value(name, inline_value);
    } else if (name == "--hda") {
      o.images[kSlotC] = take_value(name, inline_value);
    } else if (name == "--hdb") {
      o.images[kSlotD] = take_value(name, inline_value);
    } else if (name == "--hda-chs") {
      o.chs[0] = ParseChs(name, take_value(name, inline_value));
    } else if (name == "--hdb-chs") {
      o.chs[1] = ParseChs(name, take_value(name, inline_value));
    } else if (name == "--memory") {
      o.memory = take_value(name, inline_value);
    } else if (name == "--memory-kb") {
      std::string v = take_value(name, inline_value);
      unsigned long kb = 0;
      // 1023 KB is the most the 16-bit paragraph arithmetic of the programs can address.
      if (!ParseUnsigned(v, kb) || kb < 1 || kb > 1023) {
        throw UsageError{"--memory-kb: expected a number from 1 to 1023, got '" + v + "'"};
      }
      o.memory_kb = static_cast<std::uint16_t>(kb);
    } else if (name == "--keys") {
      o.keys = take_value(name, inline_value);
    } else if (name == "--trace") {
      o.trace = take_value(name, inline_value);
    } else if (name == "--speaker") {
      o.speaker = take_value(name, inline_value);
    } else if (name == "--dos") {
      o.dos.version = ParseDosVersion(take_value(name, inline_value));
    } else if (name == "--subst") {
      o.dos.substitutions.push_back(ParseSubst(take_value(name, inline_value)));
    } else {
      throw UsageError{"unknown option '" + arg + "'"};
    }
    if (inline_value && (name == "--help" || name == "--version")) {
      throw UsageError{name + " takes no value"};
    }
  }
  for (; i < args.size(); ++i) o.tail_words.push_back(args[i]);
  if (o.chs[0] && o.images[kSlotC].empty()) throw UsageError{"--hda-chs: there is no --hda"};
  if (o.chs[1] && o.images[kSlotD].empty()) throw UsageError{"--hdb-chs: there is no --hdb"};
  return o;
}

// The DOS command tail: the words joined by one blank. A word that holds a blank or a tab is put
// in double quotes, so that a C runtime's argument split gives it back whole.
std::string BuildCommandTail(const std::vector<std::string>& words) {
  std::string utf8;
  for (const std::string& w : words) {
    if (!utf8.empty()) utf8 += ' ';
    bool quote = w.empty() || w.find_first_of(" \t") != std::string::npos;
    if (quote) utf8 += '"';
    utf8 += w;
    if (quote) utf8 += '"';
  }
  std::string tail, error;
  if (!host::Utf8ToCp437(utf8, tail, error)) throw UsageError{"the DOS command line: " + error};
  if (tail.size() > kMaxCommandTail) {
    throw UsageError{"the DOS command line is " + std::to_string(tail.size()) +
                     " characters long; DOS passes at most 126"};
  }
  return tail;
}

std::string LowerName(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string HelpText(const ProgramInfo& program) {
  std::string n = LowerName(program.name);
  return "Usage: " + n + " [MACHINE OPTION]... [--] [DOS COMMAND LINE]\n" + n + " " +
         std::string(program.summary) +
         ", on a simulated PC.\n"
         "\n"
         "Drives (QEMU's names):\n"
         "  --fda IMAGE, --fdb IMAGE   diskettes in drives A: (00h) and B: (01h)\n"
         "  --hda IMAGE, --hdb IMAGE   fixed disks 80h and 81h (raw image, fixed VHD or device)\n"
         "  --hda-chs C,H,S            fixed-disk geometry (also --hdb-chs); default: from the\n"
         "                             partition table, else 16 heads and 63 sectors\n"
         "Memory:\n"
         "  --memory FILE              conventional memory: the first MiB as a raw image\n"
         "                             (QEMU pmemsave 0 0x100000, DOSBox MEMDUMPBIN), shared\n"
         "  --memory-kb N              base memory in KB that the BIOS reports (1-1023)\n"
         "DOS:\n"
         "  --dos X.YY                 the DOS version that INT 21h reports (default 6.22)\n"
         "  --subst X:=Y:              make X: a drive that DOS serves from Y:\n"
         "Console:\n"
         "  --keys KEYS                scripted keys: characters and {Esc} {Enter} {F1} {Up}\n"
         "                             {Ctrl-Break} {0x1B} ...; the final screen goes to stdout\n"
         "  --speaker FILE             write the speaker's tones to a WAV file\n"
         "  --trace FILE               log every BIOS disk request and memory write\n"
         "  --help                     show this help and exit\n"
         "  --version                  show the version and exit\n"
         "\n"
         "Everything after the options is the DOS command line that the program sees.\n"
         "Exit status: the program's own (0 on its own paths" +
         std::string(program.break_check ? "; 255 after Ctrl-Break" : "") +
         "), 2 bad option, 3 an image\n"
         "cannot be used, 4 the key script ran out, 5 the terminal is smaller than 80x25,\n"
         "6 the terminal could not be read or written; see the README for more.\n";
}

// Which of the host's exit codes a console that could not be made gives.
int ConsoleErrorExitCode(const std::string& error) {
  if (error.find("80x25") != std::string::npos) return kExitTerminalTooSmall;
  if (error.find("speaker file") != std::string::npos) return kExitCannotOpen;
  if (error.rfind("the terminal", 0) == 0 || error.rfind("the keyboard", 0) == 0) {
    return kExitConsoleFailed;
  }
  return kExitBadUsage;  // the key script
}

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
  const std::string me = LowerName(program.name);
  auto fail = [&](int code, const std::string& message) {
    r.exit_code = code;
    r.err = me + ": " + message + "\n";
    return r;
  };

  Options o;
  std::string tail;
  try {
    o = ParseOptions(args);
    tail = BuildCommandTail(o.tail_words);
  } catch (const UsageError& e) {
    return fail(kExitBadUsage, e.message);
  }
  if (o.help) {
    r.out = HelpText(program);
    return r;
  }
  if (o.version) {
    r.out = me + " " + BOOTAV_VERSION + "\n";
    return r;
  }

  host::Machine m;
  m.command_tail = tail;
  m.program_path = "C:\\" + std::string(program.name) + ".EXE";
  m.file_fault = hooks.file_fault;
  std::string error;
  for (std::size_t slot = 0; slot < m.drives.size(); ++slot) {
    if (o.images[slot].empty()) continue;
    bool fixed = slot >= kSlotC;
    m.drives[slot] = host::DiskImage::Open(
        o.images[slot], fixed ? host::MediaKind::FixedDisk : host::MediaKind::Diskette,
        fixed ? o.chs[slot - kSlotC] : std::nullopt, error);
    if (!m.drives[slot]) return fail(kExitCannotOpen, error);
  }
  if (!o.memory.empty()) {
    m.memory = host::MemoryImage::Open(o.memory, error);
    if (!m.memory) return fail(kExitCannotOpen, error);
  } else {
    m.memory = host::MemoryImage::Empty();
  }
  m.memory->set_base_memory_kb(o.memory_kb);
  if (!o.trace.empty() && !m.trace.OpenFile(o.trace, error)) return fail(kExitCannotOpen, error);
  if (capture != nullptr) m.trace.KeepInMemory();
  m.dos = host::DosDrives::Create(m, o.dos);

  host::ConsoleDevice::Options console_options;
  // Live only with a keyboard and a screen: a redirected standard output gets the final screen as
  // text, as a scripted run prints it, rather than terminal drawing codes.
  console_options.scripted =
      force_scripted || o.keys.has_value() || !isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO);
  console_options.keys = o.keys.value_or("");
  console_options.break_check = program.break_check;
  console_options.speaker_wav = o.speaker;
  m.console = host::ConsoleDevice::Create(console_options, error);
  if (!m.console) return fail(ConsoleErrorExitCode(error), error);

  std::string message;
  {
    host::MachineScope scope(m);
    try {
      program.entry();
    } catch (const host::ProgramEnd& end) {
      r.exit_code = end.exit_code;
      message = end.message;
    }
    m.console->Finish();
  }
  // Without --keys the run was scripted only because it has no terminal on both ends (a
  // redirected output, say): "the key script" would name something the user never gave.
  if (r.exit_code == kExitKeysUsedUp && !o.keys && !force_scripted) {
    message =
        "the program waits for a key, but there is no --keys script and standard input or output "
        "is not a terminal";
  }
  if (console_options.scripted) r.out = m.console->ScreenText();
  if (!message.empty()) r.err = me + ": " + message + "\n";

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

namespace host {

Machine& Current() {
  if (current_machine == nullptr) {
    std::fputs("internal error: a PC service was called with no machine running\n", stderr);
    std::abort();
  }
  return *current_machine;
}

MachineScope::MachineScope(Machine& machine) : previous_(current_machine) {
  current_machine = &machine;
}

MachineScope::~MachineScope() {
  current_machine = previous_;
}

DiskImage* Machine::Drive(std::uint8_t bios_drive) const {
  switch (bios_drive) {
    case kDriveA:
      return drives[kSlotA].get();
    case kDriveB:
      return drives[kSlotB].get();
    case kFirstFixedDisk:
      return drives[kSlotC].get();
    case kSecondFixedDisk:
      return drives[kSlotD].get();
    default:
      return nullptr;
  }
}

}  // namespace host

int HostMain(int argc, char** argv, const ProgramInfo& program) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  RunOutput r;
  try {
    r = RunProgram(program, args, /*force_scripted=*/false, TestHooks{}, nullptr);
  } catch (const std::exception& e) {
    // Nothing of the program's own ends this way; a host failure is reported, not a crash.
    std::fprintf(stderr, "%s: %s\n", LowerName(program.name).c_str(), e.what());
    return 70;
  }
  std::fwrite(r.out.data(), 1, r.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(r.err.data(), 1, r.err.size(), stderr);
  return r.exit_code;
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
