// What scan-archive makes of the report's lines for an archive's catalogues, beside the report:
// the DFXML document (--dfxml) and clamscan's log (--clamscan-log), each written as the lines come;
// every path of them all relative to a folder (--relative-to), so that they match a bag's
// manifest; and the same outputs made of an existing report (--from), checking nothing.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scan-archive/clamscan_log.h"
#include "scan-archive/dfxml.h"
#include "scan-archive/merge.h"
#include "scan-archive/run.h"

namespace pc::host {
class OutputFile;
}

namespace scan {

// --relative-to DIR: the paths of the outputs as relative to DIR. A path under DIR (by its name,
// or by the real path of its folder when DIR or the folder is reached through a link) becomes
// relative to it ("data/a.img" when DIR is a bag's root); any other stays as it would be, made
// absolute, so that it can never be taken for one inside DIR. With no DIR, paths stay as they are.
class RelativePaths {
 public:
  RelativePaths() = default;
  // `cwd`: the folder the run's relative paths are relative to.
  RelativePaths(const std::string& dir, const std::filesystem::path& cwd);
  bool active() const { return !dir_.empty(); }

  std::string Of(const std::string& path) const;
  // Every path of the line: its own (path, path_hex), its memory image's, and the images'
  // paths in the programs' reports.
  void Rewrite(Json& line) const;

 private:
  void RewriteObject(Json& object, int depth) const;

  std::filesystem::path dir_;       // absolute, lexically normal
  std::filesystem::path real_dir_;  // with its links resolved
  std::filesystem::path cwd_;
};

// The files of --dfxml and --clamscan-log in the making.
class Catalogues {
 public:
  Catalogues();
  ~Catalogues();
  Catalogues(const Catalogues&) = delete;
  Catalogues& operator=(const Catalogues&) = delete;

  // Starts the files the options name, as scan-archive's other files are made (a temporary file
  // beside each name until Finish); the line for stderr when one cannot be made.
  std::optional<std::string> Open(const ArchiveOptions& options);
  // The line of one image, its paths as the outputs give them.
  void Add(const Json& line);
  // Closes the documents and puts the files in place; the line for stderr when one failed.
  std::optional<std::string> Finish();

 private:
  struct File;
  void Write(File& file, const std::string& text);

  std::unique_ptr<File> dfxml_file_;
  std::unique_ptr<File> log_file_;
  DfxmlDocument dfxml_;
  ClamscanLog log_;
};

// What is wrong with --from, --relative-to and the catalogues' files as given, or nothing:
// --from checks no PATH and resumes nothing, and needs an output to make; --relative-to needs a
// folder; no output is the report given to --from, nor the file of another output.
std::optional<std::string> CataloguesProblem(const ArchiveOptions& options);

// --from REPORT: writes the outputs the options name (-o only when given, --csv, --dfxml,
// --clamscan-log) of the report's lines, each image once, with --relative-to's paths; says on
// stderr what failed or was left out. kExitClean, or kExitUsage when an output failed.
int MakeFromReport(const ArchiveOptions& options);

}  // namespace scan
