// scan-archive --resume over a report FILE and a job list FILE.jobs made from the input: the whole
// run as the command makes it, with its workers out of reach (the program they run is not there),
// so that a run with images left ends where it would start them, and one with none left ends as
// a finished run does, with its summary. What it kept of the report, what it had left to check and
// its CSV summary are held to an independent reading of the two files.
//   flags:u8  jobs_length:u16  jobs...  report...
// flags bit 0 asks for the closing table, bit 1 for a CSV summary, bit 2 leaves FILE.jobs out.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scan-archive/run.h"
#include "scan-archive/summary.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Slurp(const std::string& path, bool& there) {
  std::ifstream in(path, std::ios::binary);
  there = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Put(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) fuzz::Fail("cannot write a scratch file", path);
}

std::vector<std::string> NulList(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text) {
    if (c != '\0') {
      item += c;
    } else if (!item.empty()) {
      items.push_back(item);
      item.clear();
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

// RFC 4180: records end in CRLF, a quoted field may hold anything with its quotes doubled. False
// when the text is not such a table.
// The bytes that lower-case hex digits spell; "" for anything else.
std::string Unhex(const std::string& digits) {
  const auto value = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    const int high = value(digits[i]), low = value(digits[i + 1]);
    if (high < 0 || low < 0) return "";
    bytes += static_cast<char>(high * 16 + low);
  }
  return digits.size() % 2 == 0 ? bytes : "";
}

bool ParseCsv(const std::string& text, std::vector<std::vector<std::string>>& records) {
  std::vector<std::string> record;
  std::string field;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return false;
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
          } else {
            ++i;
            break;
          }
        } else {
          field += text[i];
        }
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r') {
        if (text[i] == '"' || text[i] == '\n') return false;
        field += text[i++];
      }
    }
    if (i >= text.size()) return false;  // every record ends in CRLF
    record.push_back(field);
    field.clear();
    if (text[i] == ',') {
      ++i;
    } else if (text.compare(i, 2, "\r\n") == 0) {
      i += 2;
      records.push_back(record);
      record.clear();
    } else {
      return false;
    }
  }
  return record.empty();
}

// Sets PATH (and puts it back) and keeps the stop signals' handlers of the fuzzer as they were.
class NoParallel {
 public:
  NoParallel() {
    const char* path = std::getenv("PATH");
    had_path_ = path != nullptr;
    if (had_path_) path_ = path;
    setenv("PATH", (fuzz::Scratch() + "/no-programs-here").c_str(), 1);
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], nullptr, &saved_[i]);
  }
  ~NoParallel() {
    if (had_path_) {
      setenv("PATH", path_.c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
  }
  NoParallel(const NoParallel&) = delete;
  NoParallel& operator=(const NoParallel&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};
  bool had_path_ = false;
  std::string path_;
  struct sigaction saved_[3]{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  const std::string jobs_text = in.Text(in.U16());
  const std::span<const std::uint8_t> rest = in.rest();
  const std::string report_text(rest.begin(), rest.end());

  fuzz::ClearScratch();
  const std::string report = fuzz::ScratchFile("r.jsonl");
  const std::string jobs = report + ".jobs";
  const std::string csv = fuzz::ScratchFile("s.csv");
  Put(report, report_text);
  const bool with_jobs = !(flags & 0x04);
  if (with_jobs) Put(jobs, jobs_text);

  scan::ArchiveOptions options;
  options.output = report;
  options.resume = true;
  options.progress = false;
  options.summary = flags & 0x01;
  options.worker = fuzz::Scratch() + "/no-programs-here/scan-archive";
  if (flags & 0x02) options.csv = csv;
  int exit_code = 0;
  {
    fuzz::QuietStderr quiet;
    NoParallel no_parallel;
    exit_code = scan::RunArchive(options);
  }

  // The files read independently: the lines a resume goes on from, the images they answer for,
  // and the images left.
  const std::size_t end = report_text.rfind('\n');
  const std::string kept = end == std::string::npos ? "" : report_text.substr(0, end + 1);
  std::map<std::string, scan::ImageRow> done;
  std::istringstream lines(kept);
  for (std::string line; std::getline(lines, line);) {
    scan::ImageRow row;
    const scan::Json parsed = scan::Json::parse(line, nullptr, false);
    if (!parsed.is_discarded() && scan::RowOf(parsed, row)) done.emplace(row.path, row);
  }
  std::string left;
  for (const std::string& job : NulList(jobs_text)) {
    if (done.count(job) == 0) left += job + '\0';
  }

  bool there = false;
  const std::string after = Slurp(report, there);
  if (exit_code != 0 && exit_code != 1 && exit_code != 2 && exit_code != 3) {
    fuzz::Fail("a resumed run ends with an exit code of no meaning", std::to_string(exit_code));
  }
  if (!with_jobs) {
    if (exit_code != 3 || after != report_text) {
      fuzz::Fail("a resume without its job list went on or changed the report");
    }
    return 0;
  }
  if (after != kept) fuzz::Fail("the report is not the lines the resume went on from", after);
  if (Slurp(jobs, there) != jobs_text) fuzz::Fail("the resume changed the job list");
  if (access(fuzz::ScratchFile(".r.jsonl.lock").c_str(), F_OK) == 0) {
    fuzz::Fail("the report's lock file outlived the run");
  }
  if (!left.empty()) {
    // It went as far as starting the workers over what was left.
    if (exit_code != 3) fuzz::Fail("a resume with images left finished without checking them");
    if (Slurp(jobs + ".left", there) != left || !there) {
      fuzz::Fail("the images left to check are not those the report has no line for");
    }
    return 0;
  }
  bool found = false, unchecked = false;
  for (const auto& [path, row] : done) {
    found = found || row.outcome == "infected" || !row.viruses.empty();
    unchecked = unchecked || row.outcome != "clean";
  }
  const int want = found ? 1 : unchecked ? 2 : 0;
  if (exit_code != want) {
    fuzz::Fail("a finished resume's exit code is not what its report says",
               std::to_string(exit_code) + " for " + std::to_string(want));
  }
  if (options.csv.empty()) return 0;
  std::vector<std::vector<std::string>> records;
  // Columns are only ever added at the end: scripts that read the first five keep working.
  const std::vector<std::string> first_columns{"path", "outcome", "viruses", "records", "error"};
  if (!ParseCsv(Slurp(csv, there), records) || records.empty() ||
      records[0].size() < first_columns.size() ||
      !std::equal(first_columns.begin(), first_columns.end(), records[0].begin())) {
    fuzz::Fail("the CSV summary does not begin with its five columns", Slurp(csv, there));
  }
  if (records.size() != done.size() + 1) fuzz::Fail("the CSV summary has not a row per image");
  // The path is UTF-8; a name that is not has its exact bytes in path_hex.
  const auto hex = std::find(records[0].begin(), records[0].end(), "path_hex");
  if (hex == records[0].end()) fuzz::Fail("the CSV summary has no path_hex column");
  const std::size_t hex_at = static_cast<std::size_t>(hex - records[0].begin());
  auto row = done.begin();
  for (std::size_t i = 1; i < records.size(); ++i, ++row) {
    const std::vector<std::string>& r = records[i];
    const bool same =
        r.size() == records[0].size() &&
        (r[hex_at].empty() ? r[0] == row->second.path : Unhex(r[hex_at]) == row->second.path) &&
        r[1] == row->second.outcome && r[4] == row->second.error;
    if (!same) fuzz::Fail("a CSV row is not its image's, in name order", r.empty() ? "" : r[0]);
  }
  return 0;
}
