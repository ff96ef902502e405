// scan-archive's command line: its table of options (platform/run/option_parser.h), their --help,
// and the hidden worker mode's few options.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "scan-archive/run.h"
#include "scan-archive/worker.h"

namespace scan {

// What the command line asks for: a run over the archive, or the help or version.
struct ArchiveCommand {
  ArchiveOptions run;
  bool help = false;
  bool version = false;
};

// The options and paths of `args` (the words after the command's name); a mistake is the line
// for stderr, without the command's name.
std::optional<std::string> ParseArchiveCommandLine(const std::vector<std::string>& args,
                                                   ArchiveCommand& command);

// The whole of --help.
std::string ArchiveHelp();

// What parallel hands the worker (scan-archive --worker ...): its options, the folder to work
// in, and the images.
struct WorkerCommand {
  WorkerOptions options;
  std::string folder;  // --cd: where the paths of the list are relative to
  // --catalogue, --rules: loaded once for all the images (options.identity is made of them).
  std::vector<std::string> catalogues;
  std::vector<std::string> rules;
  bool serve = false;  // --serve: the pool's worker, the images on standard input
  std::vector<std::string> paths;
};

std::optional<std::string> ParseWorkerCommandLine(const std::vector<std::string>& args,
                                                  WorkerCommand& command);

}  // namespace scan
