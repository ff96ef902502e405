// The machine options: their table, the parser that walks it and the help drawn from it.
#include "platform/run/machine_options.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/console/cp437.h"
#include "platform/layout/boot_sector.h"
#include "platform/layout/diskette_formats.h"
#include "platform/run/drive_options.h"
#include "platform/run/help_text.h"

namespace pc {
namespace {

// DOS hands a program at most 126 characters of command tail (127 bytes at PSP:81h, the last
// being the carriage return).
constexpr std::size_t kMaxCommandTail = 126;

// Where the help text of an option starts: "  --hda-chs C,H,S            fixed-disk ...".
constexpr std::size_t kHelpColumn = 29;

using Stored = OptionError;

bool ParseUnsigned(std::string_view text, unsigned long& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

Stored ParseChs(std::string_view option, const std::string& value, std::optional<Geometry>& out) {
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
  // What the BIOS register form holds.
  using layout::kMaxCylinders, layout::kMaxHeads, layout::kMaxSectorsPerTrack;
  if (parts.size() != 3 || parts[0] < 1 || parts[0] > kMaxCylinders || parts[1] < 1 ||
      parts[1] > kMaxHeads || parts[2] < 1 || parts[2] > kMaxSectorsPerTrack) {
    return std::string(option) + ": expected C,H,S with C 1-" + std::to_string(kMaxCylinders) +
           ", H 1-" + std::to_string(kMaxHeads) + ", S 1-" + std::to_string(kMaxSectorsPerTrack) +
           ", got '" + value + "'";
  }
  out = Geometry{static_cast<std::uint32_t>(parts[0]), static_cast<std::uint32_t>(parts[1]),
                 static_cast<std::uint32_t>(parts[2])};
  return std::nullopt;
}

// --fda-format SIZE: a diskette format of the table, by its size in KB.
Stored ParseDisketteFormat(std::string_view option, const std::string& value,
                           std::optional<Geometry>& out) {
  unsigned long kb = 0;
  std::string sizes;
  for (const layout::DisketteFormat& f : layout::kDisketteFormats) {
    if (ParseUnsigned(value, kb) && kb == f.kilobytes) {
      out = Geometry{f.cylinders, f.heads, f.sectors_per_track};
      return std::nullopt;
    }
    if (!sizes.empty()) sizes += ", ";
    sizes += std::to_string(f.kilobytes);
  }
  return std::string(option) + ": expected a diskette size in KB (" + sizes + "), got '" + value +
         "'";
}

Stored ParseDosVersion(const std::string& value, DosVersion& out) {
  std::size_t dot = value.find('.');
  unsigned long major = 0, minor = 0;
  std::string_view minor_text =
      dot == std::string::npos ? std::string_view() : std::string_view(value).substr(dot + 1);
  bool ok = dot != std::string::npos &&
            ParseUnsigned(std::string_view(value).substr(0, dot), major) && major >= 1 &&
            major <= 99 && (minor_text.size() == 1 || minor_text.size() == 2) &&
            ParseUnsigned(minor_text, minor);
  if (!ok) return "--dos: expected a version such as 3.30 or 6.22, got '" + value + "'";
  // "3.3" is 3.30: DOS counts the minor version in hundredths.
  if (minor_text.size() == 1) minor *= 10;
  out = DosVersion{static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor)};
  return std::nullopt;
}

char ParseDriveLetter(std::string_view text) {
  if (text.size() != 2 || text[1] != ':') return 0;
  char c = text[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return (c >= 'A' && c <= 'Z') ? c : 0;
}

Stored ParseSubst(const std::string& value, std::vector<std::pair<char, char>>& out) {
  std::size_t eq = value.find('=');
  char from = eq == std::string::npos ? 0 : ParseDriveLetter(std::string_view(value).substr(0, eq));
  char to = eq == std::string::npos ? 0 : ParseDriveLetter(std::string_view(value).substr(eq + 1));
  if (from == 0 || to == 0 || from == to) {
    return "--subst: expected X:=Y: with two different drive letters, got '" + value + "'";
  }
  // As for any option: a second letter's substitution would silently put away the first one.
  for (const auto& [given, served_from] : out) {
    if (given == from) {
      return std::string("--subst: ") + from + ": given more than once (" + from +
             ":=" + served_from + ":, then " + value + ")";
    }
  }
  out.emplace_back(from, to);
  return std::nullopt;
}

Stored ParseMemoryKb(const std::string& value, std::optional<std::uint16_t>& out) {
  unsigned long kb = 0;
  // 1023 KB is the most the 16-bit paragraph arithmetic of the programs can address.
  if (!ParseUnsigned(value, kb) || kb < 1 || kb > 1023) {
    return "--memory-kb: expected a number from 1 to 1023, got '" + value + "'";
  }
  out = static_cast<std::uint16_t>(kb);
  return std::nullopt;
}

// The DOS command tail: the words joined by one blank. A word that holds a blank or a tab is put
// in double quotes, so that a C runtime's argument split gives it back whole.
Stored BuildCommandTail(const std::vector<std::string>& words, std::string& tail) {
  std::string utf8;
  for (const std::string& w : words) {
    if (!utf8.empty()) utf8 += ' ';
    bool quote = w.empty() || w.find_first_of(" \t") != std::string::npos;
    if (quote) utf8 += '"';
    utf8 += w;
    if (quote) utf8 += '"';
  }
  std::string error;
  if (!host::Utf8ToCp437(utf8, tail, error)) return "the DOS command line: " + error;
  if (tail.size() > kMaxCommandTail) {
    return "the DOS command line is " + std::to_string(tail.size()) +
           " characters long; DOS passes at most 126";
  }
  return std::nullopt;
}

constexpr std::string_view kDrives = "Drives (QEMU's names)", kMemory = "Memory", kDos = "DOS",
                           kConsole = "Console", kTriage = "Triage", kUndo = "Undo journal";

// The slot of the drive option `name` of `field` (&DriveOptionNames::image ...). Only called
// with the names of kDriveOptions, which the drive rows are made of.
std::size_t SlotOf(std::string_view name, std::string_view DriveOptionNames::*field) {
  std::size_t slot = 0;
  while (slot + 1 < kDriveSlotCount && kDriveOptions[slot].*field != name) ++slot;
  return slot;
}

Stored StoreImage(std::string_view name, const std::string& value, MachineOptions& o) {
  o.machine.drives[SlotOf(name, &DriveOptionNames::image)].image = value;
  return std::nullopt;
}

Stored StoreCopy(std::string_view name, const std::string& value, MachineOptions& o) {
  o.machine.drives[SlotOf(name, &DriveOptionNames::copy)].copy = value;
  return std::nullopt;
}

Stored StoreGeometry(std::string_view name, const std::string& value, MachineOptions& o) {
  const std::size_t slot = SlotOf(name, &DriveOptionNames::geometry);
  std::optional<Geometry>& geometry = o.machine.drives[slot].geometry;
  return kDriveSlots[slot].kind == MediaKind::Diskette ? ParseDisketteFormat(name, value, geometry)
                                                       : ParseChs(name, value, geometry);
}

// A group of drive options: one for each slot of `kind` (of every slot without one), from its
// name in kDriveOptions. The first row shows the help; the others are named beside it or in it.
struct DriveOptionGroup {
  std::optional<MediaKind> kind;
  std::string_view DriveOptionNames::*name;
  std::string_view value;
  std::string_view help;
  Listed others;
  Stored (*store)(std::string_view name, const std::string& value, MachineOptions& options);
};

// In the order of the help.
const DriveOptionGroup kDriveOptionGroups[] = {
    {MediaKind::Diskette, &DriveOptionNames::image, "IMAGE",
     "diskettes in drives A: (00h) and B: (01h): raw, or\n"
     "ImageDisk, TeleDisk, CopyQM, CFI (write-protected)",
     Listed::kBesidePrevious, StoreImage},
    {MediaKind::FixedDisk, &DriveOptionNames::image, "IMAGE",
     "fixed disks 80h and 81h (raw image, fixed VHD or device);\n"
     "any image may be gzip-compressed (then write-protected)",
     Listed::kBesidePrevious, StoreImage},
    {std::nullopt, &DriveOptionNames::copy, "FILE",
     "keep the image as it is and save the drive with the\n"
     "program's writes to FILE (also --fdb-out, --hda-out,\n"
     "--hdb-out): .imd .td0 .cqm .cfi .gz by name, else raw",
     Listed::kNot, StoreCopy},
    {MediaKind::FixedDisk, &DriveOptionNames::geometry, "C,H,S",
     "fixed-disk geometry (also --hdb-chs); default: from the\n"
     "partition table, else 16 heads and 63 sectors",
     Listed::kNot, StoreGeometry},
    {MediaKind::Diskette, &DriveOptionNames::geometry, "KB",
     "a diskette's format by hand, by its size in KB (160 to\n"
     "2880; also --fdb-format), for a truncated or padded dump",
     Listed::kNot, StoreGeometry},
};

std::vector<OptionRow> DriveOptionRows() {
  std::vector<OptionRow> rows;
  for (const DriveOptionGroup& group : kDriveOptionGroups) {
    bool first = true;
    for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
      if (group.kind && kDriveSlots[slot].kind != *group.kind) continue;
      rows.push_back({.name = kDriveOptions[slot].*group.name,
                      .value = group.value,
                      .section = kDrives,
                      .help = first ? group.help : std::string_view(),
                      .store = group.store,
                      .listed = first ? Listed::kOwnLines : group.others});
      first = false;
    }
  }
  return rows;
}

// Most options store their value as given; these name the field.
#define BOOTAV_STORE_TEXT(field)                                                \
  [](std::string_view, const std::string& value, MachineOptions& o) -> Stored { \
    o.field = value;                                                            \
    return std::nullopt;                                                        \
  }

// Every other option.
const OptionRow kOtherOptions[] = {
    {.name = "--memory",
     .value = "FILE",
     .section = kMemory,
     .help = "conventional memory: the first MiB as a raw image\n"
             "(QEMU pmemsave 0 0x100000, DOSBox MEMDUMPBIN), shared",
     .store = BOOTAV_STORE_TEXT(machine.memory)},
    {.name = "--memory-kb",
     .value = "N",
     .section = kMemory,
     .help = "base memory in KB that the BIOS reports (1-1023)",
     .store = [](std::string_view, const std::string& value,
                 MachineOptions& o) { return ParseMemoryKb(value, o.machine.memory_kb); }},
    {.name = "--dos",
     .value = "X.YY",
     .section = kDos,
     .help = "the DOS version that INT 21h reports (default 6.22)",
     .store = [](std::string_view, const std::string& value,
                 MachineOptions& o) { return ParseDosVersion(value, o.machine.dos.version); }},
    {.name = "--subst",
     .value = "X:=Y:",
     .section = kDos,
     .help = "make X: a drive that DOS serves from Y:",
     .store = [](std::string_view, const std::string& value,
                 MachineOptions& o) { return ParseSubst(value, o.machine.dos.substitutions); },
     .repeats = true},
    {.name = "--keys",
     .value = "KEYS",
     .section = kConsole,
     .help = "scripted keys: characters and {Esc} {Enter} {F1} {Up}\n"
             "{Ctrl-Break} {0x1B} ...; the final screen goes to stdout",
     .store = [](std::string_view, const std::string& value, MachineOptions& o) -> Stored {
       o.machine.console.keys = value;
       o.keys_given = true;
       return std::nullopt;
     }},
    {.name = "--speaker",
     .value = "FILE",
     .section = kConsole,
     .help = "write the speaker's tones to a WAV file",
     .store = BOOTAV_STORE_TEXT(machine.console.speaker_wav)},
    {.name = "--trace",
     .value = "FILE",
     .section = kConsole,
     .help = "log every BIOS disk request and memory write",
     .store = BOOTAV_STORE_TEXT(machine.trace)},
    {.name = "--read-only",
     .section = kTriage,
     .help = "open every image, device and memory file read-only:\n"
             "a write finds a write-protected disk, a store is refused",
     .store = [](std::string_view, const std::string&, MachineOptions& o) -> Stored {
       o.machine.read_only = true;
       return std::nullopt;
     }},
    {.name = "--report",
     .value = "FILE",
     .section = kTriage,
     .help = "at the end, write what was checked, found, asked and\n"
             "written to FILE as one JSON object (see the README)",
     .store = BOOTAV_STORE_TEXT(report)},
    {.name = "--undo",
     .value = "FILE",
     .section = kUndo,
     .help = "keep what the run overwrites in FILE, a new file; by default\n"
             "IMAGE.TIME.undo in $XDG_STATE_HOME/bootav/undo/ (else\n"
             "~/.local/state/bootav/undo/), named on stderr at the end",
     .store = BOOTAV_STORE_TEXT(machine.undo)},
    {.name = "--no-undo",
     .section = kUndo,
     .help = "keep no undo journal",
     .store = [](std::string_view, const std::string&, MachineOptions& o) -> Stored {
       o.machine.no_undo = true;
       return std::nullopt;
     }},
    {.name = "--undo-apply",
     .value = "FILE",
     .section = kUndo,
     .help = "run no program: put back every change of the journal\n"
             "FILE, newest first, where the run's bytes are still there",
     .store = BOOTAV_STORE_TEXT(undo_apply)},
    {.name = "--force",
     .section = kUndo,
     .help = "with --undo-apply: put back bytes changed since the run too",
     .store = [](std::string_view, const std::string&, MachineOptions& o) -> Stored {
       o.force = true;
       return std::nullopt;
     }},
    {.name = "--help",
     .section = kConsole,
     .help = "show this help and exit",
     .store = [](std::string_view, const std::string&, MachineOptions& o) -> Stored {
       o.help = true;
       return std::nullopt;
     }},
    {.name = "--version",
     .section = kConsole,
     .help = "show the version and exit",
     .store = [](std::string_view, const std::string&, MachineOptions& o) -> Stored {
       o.version = true;
       return std::nullopt;
     }},
};

#undef BOOTAV_STORE_TEXT

// Every option, the drives' first.
std::span<const OptionRow> AllOptions() {
  static const std::vector<OptionRow> rows = [] {
    std::vector<OptionRow> all = DriveOptionRows();
    all.insert(all.end(), std::begin(kOtherOptions), std::end(kOtherOptions));
    return all;
  }();
  return rows;
}

}  // namespace

std::span<const OptionRow> MachineOptionTable() {
  return AllOptions();
}

namespace {

Stored ParseAndCheck(const std::vector<std::string>& args, MachineOptions& o) {
  std::vector<std::string> tail;
  if (Stored mistake = ParseOptions(AllOptions(), args, Operands::kEndTheOptions, o, tail)) {
    return mistake;
  }
  // A geometry by hand needs its drive's image; the fixed disks' are told first, as in the help.
  for (MediaKind kind : {MediaKind::FixedDisk, MediaKind::Diskette}) {
    for (std::size_t slot = 0; slot < kDriveSlotCount; ++slot) {
      if (kDriveSlots[slot].kind == kind && o.machine.drives[slot].geometry &&
          o.machine.drives[slot].image.empty()) {
        return std::string(kDriveOptions[slot].geometry) + ": there is no " +
               std::string(kDriveOptions[slot].image);
      }
    }
  }
  if (o.machine.no_undo && !o.machine.undo.empty()) return "--undo and --no-undo contradict";
  if (o.force && o.undo_apply.empty()) return "--force: only with --undo-apply";
  const bool drive_given =
      std::any_of(o.machine.drives.begin(), o.machine.drives.end(),
                  [](const DriveConfig& drive) { return !drive.image.empty(); });
  if (!o.undo_apply.empty() && (drive_given || !o.machine.memory.empty() || !tail.empty())) {
    return "--undo-apply: the journal names the images; give no drive, memory or DOS command line";
  }
  return BuildCommandTail(tail, o.machine.command_tail);
}

}  // namespace

std::optional<HostError> ParseMachineOptions(const std::vector<std::string>& args,
                                             MachineOptions& options) {
  if (Stored mistake = ParseAndCheck(args, options)) return HostError{kExitBadUsage, *mistake};
  return std::nullopt;
}

std::string CommandName(std::string_view program_name) {
  std::string s(program_name);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string MachineHelp(const ProgramInfo& program) {
  std::string n = CommandName(program.name);
  std::string help = "Usage: " + n + " [MACHINE OPTION]... [--] [DOS COMMAND LINE]\n";
  AppendFilledHelp(help, "", 0, n + " " + std::string(program.summary) + ", on a simulated PC.");
  help += "\n" + OptionHelp(AllOptions(), kHelpColumn) + "\n";
  AppendFilledHelp(help, "", 0,
                   "Everything after the options is the DOS command line that the program sees.");
  help += "\n" + ExitStatusHelp(program) + "\n";
  AppendFilledHelp(help, "", 0, "See " + n + "(1) and the README for more.");
  return help;
}

}  // namespace pc
