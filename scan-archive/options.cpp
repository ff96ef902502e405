// scan-archive's options: the table, its --help, and the worker's options (options.h).
#include "scan-archive/options.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/run/option_parser.h"

namespace scan {
namespace {

using pc::OptionError;
using Row = pc::OptionRowOf<ArchiveCommand>;

// Where the help text of an option starts: "  -o, --output FILE        the JSON Lines ...".
constexpr std::size_t kHelpColumn = 27;

bool ParseSeconds(const std::string& text, double& seconds) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(value > 0) || value > 86400) return false;
  seconds = value;
  return true;
}

OptionError StoreTimeLimit(const std::string& value, double& seconds) {
  if (ParseSeconds(value, seconds)) return std::nullopt;
  return "--timeout: seconds from 0 to 86400 are needed, got '" + value + "'";
}

// A size as --hash-limit takes it (bytes, or with K, M, G or T), of at least one byte.
OptionError StoreMemberLimit(const std::string& value, std::uint64_t& bytes) {
  std::uint64_t parsed = 0;
  if (ParseHashLimit(value, parsed) || parsed == 0) {
    return "--member-limit: a size in bytes, or with K, M, G or T after it, is needed, got '" +
           value + "'";
  }
  bytes = parsed;
  return std::nullopt;
}

// Most options store their value as given, add it to a list or set a switch; these name the
// field.
#define SCAN_STORE_TEXT(field)                                                       \
  [](std::string_view, const std::string& value, ArchiveCommand& c) -> OptionError { \
    c.field = value;                                                                 \
    return std::nullopt;                                                             \
  }
#define SCAN_APPEND(field)                                                           \
  [](std::string_view, const std::string& value, ArchiveCommand& c) -> OptionError { \
    c.field.push_back(value);                                                        \
    return std::nullopt;                                                             \
  }
#define SCAN_SET(field, to)                                                    \
  [](std::string_view, const std::string&, ArchiveCommand& c) -> OptionError { \
    c.field = to;                                                              \
    return std::nullopt;                                                       \
  }

// In the order of the help.
const Row kOptions[] = {
    {.name = "--output",
     .value = "FILE",
     .help = "the JSON Lines report (default: standard output unless a terminal)",
     .store = SCAN_STORE_TEXT(run.output),
     .short_name = 'o'},
    {.name = "--csv",
     .value = "FILE",
     .help = "a CSV summary: path, outcome, viruses, records, error, record_findings, "
             "path_hex, boot_code, md5, sha256",
     .store = SCAN_STORE_TEXT(run.csv)},
    {.name = "--html",
     .value = "FILE",
     .help = "a page of the results (one HTML file), made at the end from the report (-o FILE)",
     .store = SCAN_STORE_TEXT(run.html)},
    {.name = "--dfxml",
     .value = "FILE",
     .help = "a DFXML document (as fiwalk writes): each image's records with their byte runs "
             "and SHA-256",
     .store = SCAN_STORE_TEXT(run.dfxml)},
    {.name = "--clamscan-log",
     .value = "FILE",
     .help = "clamscan's log: 'PATH: VIRUS FOUND', 'PATH: OK', and its SCAN SUMMARY",
     .store = SCAN_STORE_TEXT(run.clamscan_log)},
    {.name = "--relative-to",
     .value = "DIR",
     .help = "the paths of the report and of every output relative to DIR (those outside it "
             "absolute)",
     .store = SCAN_STORE_TEXT(run.relative_to)},
    {.name = "--from",
     .value = "REPORT",
     .help = "make the outputs named (-o, --csv, --html, --dfxml, --clamscan-log) of an "
             "existing report; nothing is checked",
     .store = SCAN_STORE_TEXT(run.from)},
    {.name = "--null",
     .help = "the list on standard input is NUL-separated (default: lines)",
     .store = SCAN_SET(run.nul_list, true),
     .short_name = '0'},
    {.name = "--jobs",
     .value = "N",
     .help = "images at a time on each host (default: one per core, one less on four or "
             "more; N% and +N/-N as GNU parallel takes them)",
     .store = [](std::string_view, const std::string& value, ArchiveCommand& c) -> OptionError {
       if (value.empty() || value.find_first_not_of("0123456789+-%") != std::string::npos) {
         return "-j: a number of jobs is needed, got '" + value + "'";
       }
       c.run.jobs_per_host = value;
       return std::nullopt;
     },
     .short_name = 'j'},
    {.name = "--resume",
     .help = "go on with a stopped run (the same -o FILE)",
     .store = SCAN_SET(run.resume, true)},
    {.name = "--joblog",
     .value = "FILE",
     .help = "GNU parallel's job log (default: FILE.joblog beside -o FILE)",
     .store = SCAN_STORE_TEXT(run.joblog)},
    {.name = "--sshlogin",
     .value = "LOGIN",
     .help = "also run on this host (GNU parallel's form; ':' is this one)",
     .store = SCAN_APPEND(run.sshlogins),
     .repeats = true,
     .short_name = 'S'},
    {.name = "--sshloginfile",
     .value = "FILE",
     .help = "hosts from a file, one login a line (also --slf)",
     .store = SCAN_APPEND(run.sshloginfiles),
     .repeats = true,
     .alias = "--slf"},
    {.name = "--ssh",
     .value = "COMMAND",
     .help = "the command used in place of ssh",
     .store = SCAN_STORE_TEXT(run.ssh)},
    {.name = "--timeout",
     .value = "SECONDS",
     .help = "time limit per image (default 60)",
     .store = [](std::string_view, const std::string& value,
                 ArchiveCommand& c) { return StoreTimeLimit(value, c.run.time_limit); }},
    {.name = "--member-limit",
     .value = "SIZE",
     .help = "the largest member of an archive taken out and checked (default 4G)",
     .store = [](std::string_view, const std::string& value,
                 ArchiveCommand& c) { return StoreMemberLimit(value, c.run.member_limit); }},
    {.name = "--batch",
     .value = "N",
     .help = "images handed to each job (default: about four jobs a job slot, at most 32 "
             "images each)",
     .store = [](std::string_view, const std::string& value, ArchiveCommand& c) -> OptionError {
       char* end = nullptr;
       const long n = std::strtol(value.c_str(), &end, 10);
       if (value.empty() || *end != '\0' || n < 1 || n > 1000) {
         return "--batch: a number from 1 to 1000 is needed, got '" + value + "'";
       }
       c.run.batch = static_cast<int>(n);
       return std::nullopt;
     }},
    {.name = "--follow-links",
     .help = "follow links that lead out of the folders given",
     .store = SCAN_SET(run.follow_links, true)},
    {.name = "--programs",
     .value = "DIR",
     .help = "start trawler, veldon and defuser from DIR (default: the ones linked into "
             "scan-archive)",
     .store = SCAN_STORE_TEXT(run.programs)},
    {.name = "--catalogue",
     .value = "FILE",
     .help = "also name the boot programs of FILE's entries in the record scan",
     .store = SCAN_APPEND(run.catalogues),
     .repeats = true},
    {.name = "--rules",
     .value = "FILE",
     .help = "YARA rules applied to each record; a match is a finding unless tagged advice",
     .store = SCAN_APPEND(run.rules),
     .repeats = true},
    {.name = "--no-profile",
     .help = "do not run the records of unknown boot code to tell what they do",
     .store = SCAN_SET(run.profile, false)},
    {.name = "--hash",
     .value = "LIST",
     .help = "the hashes of each file, and of a container's media: md5, sha1, sha256 "
             "(comma-separated; default all three), or none",
     .store = [](std::string_view, const std::string& value,
                 ArchiveCommand& c) { return ParseHashKinds(value, c.run.hashes.kinds); }},
    {.name = "--hash-limit",
     .value = "SIZE",
     .help = "do not hash a file or media larger than SIZE (K, M, G, T: KiB to TiB; "
             "default 8G), and say so in a note",
     .store = [](std::string_view, const std::string& value,
                 ArchiveCommand& c) { return ParseHashLimit(value, c.run.hashes.limit); }},
    {.name = "--summary",
     .help = "the closing table also when standard error is not a terminal",
     .store = SCAN_SET(run.summary, true)},
    {.name = "--summary-by",
     .value = "folder",
     .help = "the closing table, then a line per folder with its images by outcome",
     .store = [](std::string_view name, const std::string& value,
                 ArchiveCommand& c) -> OptionError {
       if (value != "folder") return std::string(name) + ": expected folder, got '" + value + "'";
       c.run.summary_by_folder = true;
       return std::nullopt;
     }},
    {.name = "--no-progress", .help = "no progress bar", .store = SCAN_SET(run.progress, false)},
    {.name = "--help", .help = "show this help and exit", .store = SCAN_SET(help, true)},
    {.name = "--version", .help = "show the version and exit", .store = SCAN_SET(version, true)},
};

#undef SCAN_SET
#undef SCAN_APPEND
#undef SCAN_STORE_TEXT

// What parallel starts the worker with (run.cpp); not for users, so not in the help.
const pc::OptionRowOf<WorkerCommand> kWorkerOptions[] = {
    {.name = "--timeout",
     .value = "SECONDS",
     .store = [](std::string_view, const std::string& value,
                 WorkerCommand& c) { return StoreTimeLimit(value, c.options.time_limit); }},
    {.name = "--member-limit",
     .value = "SIZE",
     .store = [](std::string_view, const std::string& value,
                 WorkerCommand& c) { return StoreMemberLimit(value, c.options.member_limit); }},
    {.name = "--programs",
     .value = "DIR",
     .store = [](std::string_view, const std::string& value, WorkerCommand& c) -> OptionError {
       c.options.programs = value;
       return std::nullopt;
     }},
    {.name = "--catalogue",
     .value = "FILE",
     .store = [](std::string_view, const std::string& value, WorkerCommand& c) -> OptionError {
       c.catalogues.push_back(value);
       return std::nullopt;
     },
     .repeats = true},
    {.name = "--rules",
     .value = "FILE",
     .store = [](std::string_view, const std::string& value, WorkerCommand& c) -> OptionError {
       c.rules.push_back(value);
       return std::nullopt;
     },
     .repeats = true},
    {.name = "--no-profile",
     .store = [](std::string_view, const std::string&, WorkerCommand& c) -> OptionError {
       c.options.profile = false;
       return std::nullopt;
     }},
    {.name = "--hash",
     .value = "LIST",
     .store = [](std::string_view, const std::string& value,
                 WorkerCommand& c) { return ParseHashKinds(value, c.options.hashes.kinds); }},
    {.name = "--hash-limit",
     .value = "SIZE",
     .store = [](std::string_view, const std::string& value,
                 WorkerCommand& c) { return ParseHashLimit(value, c.options.hashes.limit); }},
    {.name = "--cd",
     .value = "DIR",
     .store = [](std::string_view, const std::string& value, WorkerCommand& c) -> OptionError {
       c.folder = value;
       return std::nullopt;
     }},
    // The built-in pool's worker: the images come on standard input (pool.h).
    {.name = "--serve",
     .store = [](std::string_view, const std::string&, WorkerCommand& c) -> OptionError {
       c.serve = true;
       return std::nullopt;
     }},
};

}  // namespace

std::optional<std::string> ParseArchiveCommandLine(const std::vector<std::string>& args,
                                                   ArchiveCommand& command) {
  return pc::ParseOptions(std::span<const Row>(kOptions), args, pc::Operands::kAmongOptions,
                          command, command.run.paths);
}

std::string ArchiveHelp() {
  return "Usage: scan-archive [OPTION]... [PATH]...\n"
         "Checks every diskette and disk image under PATH (folders, files; none: a list of\n"
         "paths on standard input) with trawler, veldon and defuser, read-only, answering\n"
         "N to every question, and writes one JSON line per image.\n"
         "\n" +
         pc::OptionHelp(std::span<const Row>(kOptions), kHelpColumn) +
         "\n"
         "A memory image IMAGE.mem (or NAME.mem beside NAME.img) is given to defuser with\n"
         "IMAGE.\n"
         "\n"
         "Exit status:\n"
         "  0       every image was checked, and nothing was found\n"
         "  1       something was found (whatever else happened)\n"
         "  2       nothing was found, but some images could not be checked\n"
         "  3       a bad option, or a run that could not start or go on (no GNU\n"
         "          parallel for -S, an output that cannot be written, a scratch folder\n"
         "          (TMPDIR) that is full or cannot be written, a catalogue or rule\n"
         "          file that does not load)\n"
         "  130     stopped by a signal (Ctrl-C, SIGTERM, SIGHUP): go on with --resume\n"
         "\n"
         "See scan-archive(1) and the README for more.\n";
}

std::optional<std::string> ParseWorkerCommandLine(const std::vector<std::string>& args,
                                                  WorkerCommand& command) {
  return pc::ParseOptions(std::span<const pc::OptionRowOf<WorkerCommand>>(kWorkerOptions), args,
                          pc::Operands::kEndTheOptions, command, command.paths);
}

}  // namespace scan
