// The outputs made of the report's lines for an archive's catalogues (catalogues.h).
#include "scan-archive/catalogues.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <vector>

#include "platform/host/files/output_file.h"
#include "platform/run/command_output.h"
#include "scan-archive/html.h"
#include "scan-archive/summary.h"

namespace scan {
namespace {

namespace fs = std::filesystem;

// The programs' reports hold the images' paths two objects deep; a line given to --from may nest
// without end.
constexpr int kMaxDepth = 8;
// The options of the programs' command lines that hand them an image.
const std::set<std::string> kImageOptions{"--fda", "--fdb", "--hda", "--hdb", "--memory"};

void Say(const std::string& line) {
  std::cerr << "scan-archive: " << line << "\n";
}

// As scan-archive's other outputs: each failure "PATH: reason", with the exit code of a bad
// command.
pc::host::OutputOptions Output() {
  pc::host::OutputOptions options;
  options.exit_code = kExitUsage;
  return options;
}

// `path` relative to `base` when it lies under it; both absolute and lexically normal.
std::optional<std::string> Under(const fs::path& path, const fs::path& base) {
  const fs::path relative = path.lexically_relative(base);
  if (relative.empty() || *relative.begin() == ".." || relative == ".") return std::nullopt;
  return relative.string();
}

std::string NowUtc() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string LineText(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

RelativePaths::RelativePaths(const std::string& dir, const fs::path& cwd) : cwd_(cwd) {
  if (dir.empty()) return;
  dir_ = (cwd / dir).lexically_normal();
  std::error_code error;
  real_dir_ = fs::canonical(dir_, error);
  if (error) real_dir_.clear();
}

std::string RelativePaths::Of(const std::string& path) const {
  if (!active() || path.empty()) return path;
  const fs::path absolute = (cwd_ / path).lexically_normal();
  if (std::optional<std::string> relative = Under(absolute, dir_)) return *relative;
  // A name under a link to DIR, or DIR given through a link: the real folders compared. The name
  // itself is not resolved: a link in the bag is the bag's entry, wherever it leads.
  std::error_code error;
  const fs::path folder = fs::canonical(absolute.parent_path(), error);
  if (!error && !real_dir_.empty()) {
    if (std::optional<std::string> relative = Under(folder / absolute.filename(), real_dir_)) {
      return *relative;
    }
  }
  return absolute.string();
}

void RelativePaths::RewriteObject(Json& object, int depth) const {
  if (depth > kMaxDepth) return;
  if (object.is_object()) {
    if (std::optional<std::string> path = LinePath(object)) {
      const std::string relative = Of(*path);
      object["path"] = PathText(relative);
      if (IsUtf8(relative)) {
        object.erase("path_hex");
      } else {
        object["path_hex"] = Hex(relative);
      }
    }
    // A program's report gives the command line it was run with: the images it was handed too.
    const auto arguments = object.find("arguments");
    if (arguments != object.end() && arguments->is_array()) {
      for (std::size_t i = 1; i < arguments->size(); ++i) {
        Json& word = (*arguments)[i];
        const Json& option = (*arguments)[i - 1];
        if (word.is_string() && option.is_string() &&
            kImageOptions.count(option.get<std::string>()) != 0) {
          word = PathText(Of(word.get<std::string>()));
        }
      }
    }
  }
  if (object.is_structured()) {
    for (Json& member : object) RewriteObject(member, depth + 1);
  }
}

void RelativePaths::Rewrite(Json& line) const {
  if (!active() || !line.is_object()) return;
  RewriteObject(line, 0);
  const auto memory = line.find("memory");
  if (memory != line.end() && memory->is_string())
    *memory = PathText(Of(memory->get<std::string>()));
  // A member of an archive: the archive's own file too (archive_members.h).
  const auto container = line.find("container");
  if (container != line.end() && container->is_string()) {
    const auto hex = line.find("container_hex");
    Json named = {{"path", *container}};
    if (hex != line.end()) named["path_hex"] = *hex;
    const std::string relative = Of(LinePath(named).value_or(""));
    line["container"] = PathText(relative);
    if (IsUtf8(relative)) {
      line.erase("container_hex");
    } else {
      line["container_hex"] = Hex(relative);
    }
  }
}

// ---------------------------------------------------------------------------------------------

struct Catalogues::File {
  std::unique_ptr<pc::host::OutputFile> output;
  std::optional<pc::HostError> failed;
};

Catalogues::Catalogues() = default;
Catalogues::~Catalogues() = default;

std::optional<std::string> Catalogues::Open(const ArchiveOptions& options) {
  const auto open = [](const std::string& path, std::unique_ptr<File>& file,
                       const std::string& head) -> std::optional<std::string> {
    if (path.empty()) return std::nullopt;
    file = std::make_unique<File>();
    pc::HostError error;
    file->output = pc::host::OutputFile::Create(path, error, Output());
    if (file->output == nullptr) return "cannot write " + error.text;
    if ((file->failed = file->output->Write(head))) return "cannot write " + file->failed->text;
    return std::nullopt;
  };
  if (auto failed = open(options.dfxml, dfxml_file_,
                         DfxmlDocument::Head(CommandLineText(options.arguments), NowUtc()))) {
    return failed;
  }
  return open(options.clamscan_log, log_file_, "");
}

void Catalogues::Write(File& file, const std::string& text) {
  if (!file.failed && !text.empty()) file.failed = file.output->Write(text);
}

void Catalogues::Add(const Json& line) {
  if (dfxml_file_) Write(*dfxml_file_, dfxml_.Image(line));
  if (log_file_) Write(*log_file_, log_.Image(line));
}

std::optional<std::string> Catalogues::Finish() {
  std::optional<std::string> said;
  const auto finish = [&](std::unique_ptr<File>& file, const std::string& tail) {
    if (!file) return;
    Write(*file, tail);
    if (!file->failed) file->failed = file->output->Commit();
    if (file->failed && !said) said = "cannot write " + file->failed->text;
    file.reset();
  };
  finish(dfxml_file_, DfxmlDocument::Tail());
  finish(log_file_, log_.Summary());
  return said;
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> CataloguesProblem(const ArchiveOptions& options) {
  if (!options.from.empty()) {
    if (!options.paths.empty() || options.resume) {
      return "--from makes the outputs of a report and checks nothing: it takes no PATH and no "
             "--resume";
    }
    if (options.output.empty() && options.csv.empty() && options.html.empty() &&
        options.dfxml.empty() && options.clamscan_log.empty()) {
      return "--from needs an output to make: -o, --csv, --html, --dfxml or --clamscan-log";
    }
  }
  if (!options.relative_to.empty()) {
    struct stat st {};
    if (::stat(options.relative_to.c_str(), &st) != 0) {
      return "--relative-to " + options.relative_to + ": " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return "--relative-to " + options.relative_to + ": not a folder";
  }
  if (options.from.empty() && options.dfxml.empty() && options.clamscan_log.empty()) {
    return std::nullopt;
  }
  std::vector<pc::host::NamedFile> inputs, outputs;
  if (!options.from.empty()) inputs.push_back({"--from", options.from});
  for (const auto& [option, path] :
       {std::pair<const char*, const std::string&>{"-o", options.output},
        {"--csv", options.csv},
        {"--dfxml", options.dfxml},
        {"--clamscan-log", options.clamscan_log}}) {
    if (!path.empty()) outputs.push_back({option, path});
  }
  if (std::optional<pc::HostError> same = pc::host::CheckOutputs(inputs, outputs)) {
    return same->text;
  }
  return std::nullopt;
}

namespace {

// The outputs of --from other than the page: -o, --csv, --dfxml, --clamscan-log. Null when the
// report cannot be read at all.
std::optional<int> MakeOutputsFromReport(const ArchiveOptions& options) {
  std::ifstream in(options.from, std::ios::binary);
  if (!in) {
    Say("cannot read the report " + options.from + ": " + std::strerror(errno));
    return std::nullopt;
  }
  std::error_code no_cwd;
  const RelativePaths relative(options.relative_to, fs::current_path(no_cwd));
  Catalogues catalogues;
  std::unique_ptr<pc::host::OutputFile> lines;
  std::optional<pc::HostError> lines_failed;
  if (!options.output.empty()) {
    pc::HostError error;
    lines = pc::host::OutputFile::Create(options.output, error, Output());
    if (lines == nullptr) {
      Say("cannot write " + error.text);
      return kExitUsage;
    }
  }
  if (std::optional<std::string> failed = catalogues.Open(options)) {
    Say(*failed);
    return kExitUsage;
  }
  Summary summary;
  std::set<std::string> seen;
  std::size_t left_out = 0;
  for (std::string text; std::getline(in, text);) {
    Json line = Json::parse(text, nullptr, false);
    ImageRow row;
    if (line.is_discarded() || !RowOf(line, row)) {
      ++left_out;
      continue;
    }
    // A resumed run's report has each image once; a report put together by hand may not.
    if (!seen.insert(row.path).second) continue;
    if (relative.active()) {
      relative.Rewrite(line);
      RowOf(line, row);
    }
    if (lines && !lines_failed) lines_failed = lines->Write(LineText(line));
    catalogues.Add(line);
    summary.Add(std::move(row));
  }
  int status = kExitClean;
  if (in.bad()) {
    Say("cannot read the report " + options.from + ": " + std::strerror(errno));
    status = kExitUsage;
  }
  if (left_out != 0) {
    Say(options.from + ": lines left out, not being report lines: " + std::to_string(left_out));
  }
  if (lines && !lines_failed) lines_failed = lines->Commit();
  if (lines_failed) {
    Say("cannot write " + lines_failed->text);
    status = kExitUsage;
  }
  if (!options.csv.empty()) {
    std::ostringstream csv;
    summary.WriteCsv(csv);
    if (std::optional<pc::HostError> failed =
            pc::host::WriteOutputFile(options.csv, csv.str(), Output())) {
      Say("cannot write " + failed->text);
      status = kExitUsage;
    }
  }
  if (std::optional<std::string> failed = catalogues.Finish()) {
    Say(*failed);
    status = kExitUsage;
  }
  return status;
}

}  // namespace

int MakeFromReport(const ArchiveOptions& options) {
  int status = kExitClean;
  if (!options.output.empty() || !options.csv.empty() || !options.dfxml.empty() ||
      !options.clamscan_log.empty()) {
    const std::optional<int> made = MakeOutputsFromReport(options);
    if (!made) return kExitUsage;
    status = *made;
  }
  if (!options.html.empty() && WriteHtmlReport(options.from, options.html) != kExitClean) {
    status = kExitUsage;
  }
  return status;
}

}  // namespace scan
