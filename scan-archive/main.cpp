// scan-archive: checks a whole archive of diskette and disk images with trawler, veldon and
// defuser, read-only, over every core and other hosts, and merges their reports.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/run/command_output.h"
#include "scan-archive/catalogues.h"
#include "scan-archive/html.h"
#include "scan-archive/identify.h"
#include "scan-archive/options.h"
#include "scan-archive/pool.h"
#include "scan-archive/run.h"
#include "scan-archive/worker.h"

namespace {

// --help and --version: their text must reach standard output whole; a full disk fails them,
// as it fails GNU's tools and the programs.
int Answer(const std::string& text) {
  if (std::optional<std::string> failed = pc::FinishStandardOutput(text)) {
    std::cerr << "scan-archive: standard output: " << *failed << "\n";
    return scan::kExitUsage;
  }
  return 0;
}

// Returns the exit status for a bad option, so that a caller can report and leave in one
// statement.
int Usage(const std::string& problem) {
  std::cerr << "scan-archive: " << problem << "\nTry 'scan-archive --help'.\n";
  return scan::kExitUsage;
}

// The hidden per-image mode that parallel runs: one line per path on standard output.
int Worker(const std::vector<std::string>& args) {
  scan::WorkerCommand command;
  if (std::optional<std::string> mistake = scan::ParseWorkerCommandLine(args, command)) {
    return Usage("--worker: " + *mistake);
  }
  if (!command.folder.empty() && ::chdir(command.folder.c_str()) != 0) {
    std::cerr << "scan-archive: cannot enter " << command.folder << ": " << std::strerror(errno)
              << "\n";
    return scan::kExitUsage;
  }
  // Loaded and compiled once for all the images of this job.
  std::string error;
  const std::unique_ptr<scan::RecordIdentity> identity =
      scan::RecordIdentity::Load(command.catalogues, command.rules, error);
  if (identity == nullptr) {
    std::cerr << "scan-archive: " << error << "\n";
    return scan::kExitUsage;
  }
  command.options.identity = identity.get();
  if (command.serve) return scan::ServePool(0, 1, command.options);
  return scan::CheckImages(command.paths, command.options);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--worker") {
    return Worker(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  scan::ArchiveCommand command;
  if (std::optional<std::string> mistake = scan::ParseArchiveCommandLine(args, command)) {
    return Usage(*mistake);
  }
  if (command.help) return Answer(scan::ArchiveHelp());
  if (command.version) return Answer(pc::VersionText("scan-archive"));
  command.run.arguments.assign(argv, argv + argc);
  const scan::ArchiveOptions& options = command.run;
  if (const auto problem = scan::HtmlOptionsProblem(options)) return Usage(*problem);
  if (std::optional<std::string> problem = scan::CataloguesProblem(options)) return Usage(*problem);
  if (!options.from.empty()) return scan::MakeFromReport(options);
  if (options.paths.empty() && !options.resume && ::isatty(0)) {
    return Usage("no PATH given, and standard input is a terminal");
  }
  return scan::RunArchive(options);
}
