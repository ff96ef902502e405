// scan-archive's merge of the programs' reports into an image's line, over report texts from the
// input (any JSON, or none), read as the worker reads a report file, and image facts from the
// input. The line must be one line of JSON that reads back to the same image, an outcome that
// follows from what it holds, each finding once, and a report entry per run.
//   flags:u8  path:(n:u8 bytes)  [error:(n:u8 bytes)]  runs:u8
//   { program:u8 drive:u8 exit:u8 signal:u8 run_flags:u8 [failure:(n:u8 bytes)] report:(n:u16
//   bytes) }...
// flags bit 0: a size, bit 1: a memory image, bits 2-3: the medium, bits 4-5: the format, bit 6:
// an error of the image itself, bit 7: a note. run_flags bit 0: stopped at the time limit, bit 1:
// a failure text, bit 2: no report file at all.
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "scan-archive/merge.h"
#include "scan-archive/summary.h"
#include "scan-archive/worker.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr const char* kPrograms[] = {"trawler", "veldon", "defuser"};
constexpr const char* kDrives[] = {"A:", "C:", "D:", "E:"};
constexpr const char* kMedia[] = {"", "diskette", "fixed-disk", "diskette"};
constexpr const char* kFormats[] = {"", "raw", "imd", "gzip"};
constexpr const char* kOutcomes[] = {"infected", "error", "not-checked", "clean"};

std::string Short(scan::Json::const_reference value) {
  return value.dump(-1, ' ', false, scan::Json::error_handler_t::replace).substr(0, 200);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  const std::uint8_t flags = in.U8();
  scan::ImageFacts facts;
  facts.path = in.Text(in.U8());
  if (flags & 0x01) facts.size = in.U32();
  if (flags & 0x02) facts.memory = facts.path + ".mem";
  facts.medium = kMedia[(flags >> 2) & 3];
  facts.format = kFormats[(flags >> 4) & 3];
  if (flags & 0x40) facts.error = in.Text(in.U8());
  if (flags & 0x80) facts.notes.push_back("trawler takes the drives A: to E: only");

  std::vector<scan::ProgramRun> runs(in.U8() % 8);
  for (scan::ProgramRun& run : runs) {
    run.program = kPrograms[in.U8() % 3];
    run.drive = kDrives[in.U8() % 4];
    const std::uint8_t exit = in.U8();
    run.exit_code = exit == 0xFF ? -1 : exit;
    run.signal = in.U8() % 32;
    const std::uint8_t run_flags = in.U8();
    run.timed_out = run_flags & 0x01;
    if (run_flags & 0x02) run.failure = in.Text(in.U8());
    const std::string text = in.Text(in.U16());
    if (!(run_flags & 0x04)) scan::ReadReport(text, run);
  }

  const scan::Json line = scan::MergeImage(facts, runs);
  const std::string text = line.dump(-1, ' ', false, scan::Json::error_handler_t::replace);
  if (text.find('\n') != std::string::npos) fuzz::Fail("an image's line is not one line");
  const scan::Json back = scan::Json::parse(text, nullptr, false);
  scan::ImageRow row;
  if (back.is_discarded() || !scan::RowOf(back, row)) {
    fuzz::Fail("an image's line does not read back as one", text.substr(0, 400));
  }
  if (row.path != facts.path) fuzz::Fail("an image's line names another path", text.substr(0, 400));
  bool known = false;
  for (const char* o : kOutcomes) known = known || row.outcome == o;
  if (!known) fuzz::Fail("an outcome of no meaning", row.outcome);

  const scan::Json& findings = back["findings"];
  const scan::Json& errors = back["errors"];
  const scan::Json& reports = back["reports"];
  if (!findings.is_array() || !errors.is_array() || !reports.is_array()) {
    fuzz::Fail("a line lacks its lists", text.substr(0, 400));
  }
  if (findings.empty() == (row.outcome == "infected")) {
    fuzz::Fail("the outcome does not follow the findings", row.outcome + " " + Short(findings));
  }
  if (reports.size() != runs.size()) fuzz::Fail("a run has no entry among the reports");
  if ((errors.empty() ? scan::Json(nullptr) : errors.front()) != back["error"]) {
    fuzz::Fail("the first error is not the line's error", Short(back["error"]));
  }
  std::set<std::string> seen;
  for (const scan::Json& f : findings) {
    const std::string key = Short(f["program"]) + Short(f["virus"]) + Short(f["record"]) +
                            Short(f["bios_drive"]) + Short(f["lba"]) + Short(f["address"]);
    if (!seen.insert(key).second) fuzz::Fail("a finding is in the line twice", Short(f));
  }
  // Whatever the reports say, an image the host failed on is never clean.
  bool host_failed = !facts.error.empty();
  for (const scan::ProgramRun& run : runs)
    host_failed = host_failed || !run.report || run.timed_out;
  if (host_failed && (row.outcome == "clean" || row.outcome == "not-checked")) {
    fuzz::Fail("an image the host failed on is " + row.outcome, text.substr(0, 400));
  }

  // The summary takes the row as the run does.
  scan::Summary summary;
  summary.Add(row);
  std::ostringstream csv, table;
  summary.WriteCsv(csv);
  summary.WriteTable(table, 1.0);
  return 0;
}
