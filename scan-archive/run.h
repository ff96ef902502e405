// A whole run over an archive: find the images, hand them to GNU parallel, collect the lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scan-archive/hashes.h"

namespace scan {

// Exit codes of scan-archive itself.
inline constexpr int kExitClean = 0;
inline constexpr int kExitFound = 1;
inline constexpr int kExitUnchecked = 2;
inline constexpr int kExitUsage = 3;      // a bad option, or the run could not start
inline constexpr int kExitStopped = 130;  // stopped by a signal: go on with --resume

struct ArchiveOptions {
  std::vector<std::string> paths;  // empty: the list comes from stdin
  bool nul_list = false;           // -0: the list on stdin is NUL-separated
  std::string output;              // -o; "" : standard output when it is not a terminal
  std::string csv;                 // --csv
  std::string html;                // --html: the page of the results (scan-archive/html.h)
  std::string from;                // --from: the outputs made of this report, checking nothing
  std::string dfxml;               // --dfxml: the records as a DFXML document (dfxml.h)
  std::string clamscan_log;        // --clamscan-log: the verdicts as clamscan's log
  std::string relative_to;         // --relative-to: the outputs' paths relative to it
  std::string joblog;              // --joblog; "" : OUTPUT.joblog
  std::string jobs;                // the job list kept for --resume: OUTPUT.jobs
  std::string jobs_per_host;       // -j; "" : every core
  bool resume = false;
  std::vector<std::string> sshlogins;
  std::vector<std::string> sshloginfiles;
  std::string ssh;         // --ssh: the command parallel uses in place of ssh
  double time_limit = 60;  // seconds per image
  std::uint64_t member_limit = std::uint64_t{4} << 30;  // --member-limit: bytes (worker.h)
  int batch = 0;  // images per job (0: from the images and job slots)
  bool follow_links = false;
  std::string programs;            // --programs
  bool summary = false;            // the closing table also when stderr is no terminal
  bool summary_by_folder = false;  // --summary-by folder: and a line per folder after it
  bool progress = true;            // the progress bar when stderr is a terminal
  // The command line as given, for the DFXML's <creator>.
  std::vector<std::string> arguments;
  // For the record scan: the user's entries of the catalogue of boot programs (--catalogue) and
  // YARA rules over each record (--rules), files loaded once by each process.
  std::vector<std::string> catalogues;
  std::vector<std::string> rules;
  bool profile = true;  // run the records of unknown boot code (--no-profile: not)
  HashOptions hashes;   // --hash, --hash-limit
  // The program the built-in pool's workers run (scan-archive --worker --serve); "" : this one.
  std::string worker;
};

int RunArchive(const ArchiveOptions& options);

}  // namespace scan
