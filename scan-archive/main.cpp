// scan-archive: checks a whole archive of diskette and disk images with trawler, veldon and
// defuser, read-only, over every core and other hosts, and merges their reports.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/run/command_output.h"
#include "scan-archive/run.h"
#include "scan-archive/worker.h"

namespace {

constexpr const char* kUsage =
    "Usage: scan-archive [OPTION]... [PATH]...\n"
    "Checks every diskette and disk image under PATH (folders, files; none: a list of\n"
    "paths on standard input) with trawler, veldon and defuser, read-only, answering\n"
    "N to every question, and writes one JSON line per image.\n"
    "\n"
    "  -o, --output FILE        the JSON Lines report (default: standard output\n"
    "                           unless a terminal)\n"
    "      --csv FILE           a CSV summary: path, outcome, viruses, records,\n"
    "                           error, record_findings\n"
    "  -0, --null               the list on standard input is NUL-separated\n"
    "                           (default: lines)\n"
    "  -j, --jobs N             images at a time on each host (default: one per\n"
    "                           core; N% and +N/-N as GNU parallel takes them)\n"
    "      --resume             go on with a stopped run (the same -o FILE)\n"
    "      --joblog FILE        GNU parallel's job log (default: FILE.joblog beside\n"
    "                           -o FILE)\n"
    "  -S, --sshlogin LOGIN     also run on this host (GNU parallel's form; ':' is\n"
    "                           this one)\n"
    "      --sshloginfile FILE  hosts from a file, one login a line (also --slf)\n"
    "      --ssh COMMAND        the command used in place of ssh\n"
    "      --timeout SECONDS    time limit per image (default 60)\n"
    "      --batch N            images handed to each job (default: about four jobs\n"
    "                           a job slot, at most 32 images each)\n"
    "      --follow-links       follow links that lead out of the folders given\n"
    "      --programs DIR       start trawler, veldon and defuser from DIR (default:\n"
    "                           the ones linked into scan-archive)\n"
    "      --summary            the closing table also when standard error is not a\n"
    "                           terminal\n"
    "      --no-progress        no progress bar\n"
    "      --help               show this help and exit\n"
    "      --version            show the version and exit\n"
    "\n"
    "A memory image IMAGE.mem (or NAME.mem beside NAME.img) is given to defuser with\n"
    "IMAGE.\n"
    "\n"
    "Exit status:\n"
    "  0       every image was checked, and nothing was found\n"
    "  1       something was found (whatever else happened)\n"
    "  2       nothing was found, but some images could not be checked\n"
    "  3       a bad option, or a run that could not start (no GNU parallel, an\n"
    "          output that cannot be written)\n"
    "  130     stopped by a signal (Ctrl-C, SIGTERM, SIGHUP): go on with --resume\n"
    "\n"
    "See scan-archive(1) and the README for more.\n";

// --help and --version: their text must reach standard output whole; a full disk fails them,
// as it fails GNU's tools and the programs.
int Answer(const std::string& text) {
  if (std::optional<std::string> failed = pc::FinishStandardOutput(text)) {
    std::cerr << "scan-archive: standard output: " << *failed << "\n";
    return scan::kExitUsage;
  }
  return 0;
}

int Usage(const std::string& problem) {
  std::cerr << "scan-archive: " << problem << "\nTry 'scan-archive --help'.\n";
  return scan::kExitUsage;
}

bool ParseSeconds(const std::string& text, double& seconds) {
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || errno != 0 || !(value > 0) || value > 86400) return false;
  seconds = value;
  return true;
}

// The hidden per-image mode that parallel runs: one line per path on standard output.
int Worker(const std::vector<std::string>& args) {
  scan::WorkerOptions options;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= args.size()) return Usage("--worker: " + a + " needs a value");
    if (a == "--timeout") {
      if (!ParseSeconds(args[++i], options.time_limit)) return Usage("--worker: bad --timeout");
    } else if (a == "--programs") {
      options.programs = args[++i];
    } else if (a == "--cd") {
      if (::chdir(args[++i].c_str()) != 0) {
        std::cerr << "scan-archive: cannot enter " << args[i] << ": " << std::strerror(errno)
                  << "\n";
        return scan::kExitUsage;
      }
    } else {
      return Usage("--worker: unknown option " + a);
    }
  }
  scan::CatchStopSignals();
  for (; i < args.size(); ++i) {
    const std::string line = scan::CheckImage(args[i], options)
                                 .dump(-1, ' ', false, scan::Json::error_handler_t::replace) +
                             "\n";
    // A check cut short by the stop is no answer about the image.
    if (scan::StopRequested()) return 128 + SIGTERM;
    // One write per line, so that lines of several workers never interleave.
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(1, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return scan::kExitUsage;
      done += static_cast<std::size_t>(n);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--worker") {
    return Worker(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  scan::ArchiveOptions options;
  bool only_paths = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (only_paths || a == "-" || a.empty() || a[0] != '-') {
      options.paths.push_back(a);
      continue;
    }
    if (a == "--") {
      only_paths = true;
      continue;
    }
    std::string value;
    bool has_inline = false;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      has_inline = true;
    }
    auto take = [&](std::string& into) -> bool {
      if (has_inline) {
        into = value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      into = args[++i];
      return true;
    };
    std::string v;
    if (a == "--help") {
      return Answer(kUsage);
    } else if (a == "--version") {
      return Answer(pc::VersionText("scan-archive"));
    } else if (a == "-0" || a == "--null") {
      options.nul_list = true;
    } else if (a == "--resume") {
      options.resume = true;
    } else if (a == "--follow-links") {
      options.follow_links = true;
    } else if (a == "--summary") {
      options.summary = true;
    } else if (a == "--no-progress") {
      options.progress = false;
    } else if (!take(v)) {
      return Usage(a + ": a value is needed");
    } else if (a == "-o" || a == "--output") {
      options.output = v;
    } else if (a == "--csv") {
      options.csv = v;
    } else if (a == "-j" || a == "--jobs") {
      if (v.empty() || v.find_first_not_of("0123456789+-%") != std::string::npos) {
        return Usage("-j: a number of jobs is needed, got '" + v + "'");
      }
      options.jobs_per_host = v;
    } else if (a == "--joblog") {
      options.joblog = v;
    } else if (a == "-S" || a == "--sshlogin") {
      options.sshlogins.push_back(v);
    } else if (a == "--sshloginfile" || a == "--slf") {
      options.sshloginfiles.push_back(v);
    } else if (a == "--ssh") {
      options.ssh = v;
    } else if (a == "--timeout") {
      if (!ParseSeconds(v, options.time_limit)) {
        return Usage("--timeout: seconds from 0 to 86400 are needed, got '" + v + "'");
      }
    } else if (a == "--programs") {
      options.programs = v;
    } else if (a == "--batch") {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 1 || n > 1000) {
        return Usage("--batch: a number from 1 to 1000 is needed, got '" + v + "'");
      }
      options.batch = static_cast<int>(n);
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (options.paths.empty() && !options.resume && ::isatty(0)) {
    return Usage("no PATH given, and standard input is a terminal");
  }
  return scan::RunArchive(options);
}
