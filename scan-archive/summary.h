// What a run keeps of each image for the CSV summary and the closing table.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "scan-archive/merge.h"

namespace scan {

struct ImageRow {
  std::string path;                  // the exact bytes of the name
  std::string outcome;               // "clean", "infected", "not-checked", "error"
  std::vector<std::string> viruses;  // as the programs name them, each once, in order found
  std::vector<std::string> records;  // "partition", "boot", "memory", each once
  std::string error;                 // why it could not be checked
  // What the record scan found, each "VIRUS in KIND at sector LBA", in the order of the records.
  std::vector<std::string> record_findings;
};

// The row of a report line; false when the line is not one of ours.
bool RowOf(const Json& line, ImageRow& row);

class Summary {
 public:
  void Add(ImageRow row);
  std::size_t size() const { return rows_.size(); }
  bool AnyFound() const;
  bool AnyUnchecked() const;
  // 1 when something was found, else 2 when an image could not be checked, else 0.
  int ExitCode() const;

  // path,outcome,viruses,records,error,record_findings,path_hex with a heading row; fields quoted
  // as RFC 4180 asks. The path is UTF-8 as the report's is; path_hex has its bytes when it is not.
  void WriteCsv(std::ostream& out) const;
  // Counts by outcome and by virus, the infected images (the first kListedInfected of them by
  // name, then how many more), then the images that could not be checked and why.
  void WriteTable(std::ostream& out, double seconds) const;
  static constexpr std::size_t kListedInfected = 20;

 private:
  std::vector<ImageRow> rows_;
};

// One CSV field, quoted when it holds a comma, a quote, a line break or a leading blank.
std::string CsvField(const std::string& text);

}  // namespace scan
