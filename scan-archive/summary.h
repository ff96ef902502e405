// What a run keeps of each image for the CSV summary and the closing table.
#pragma once

#include <cstdint>
#include <deque>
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
  // What the record scan found, each "VIRUS in KIND at sector LBA", in the order of the records;
  // a rule of the user's as "rule NAME in ..." ("rule NAME (advice) in ..." for an advice).
  std::vector<std::string> record_findings;
  // The user's rules that matched and are not tagged advice, each once.
  std::vector<std::string> rules;
  // The boot program of each record that has one, "NAME in KIND at sector LBA", NAME as the
  // catalogue gives it, else "unknown" or "empty".
  std::vector<std::string> boot_code;
  // The programs the catalogue does not know, as the records carry them.
  struct UnknownCode {
    std::string sha256;
    std::string family;
    std::string where;  // "KIND at sector LBA"
  };
  std::vector<UnknownCode> unknown_code;
  // The records whose code stayed resident when run (their `behaviour`), each "KIND at sector
  // LBA": advice, which changes no outcome.
  std::vector<std::string> resident;
  // The file's digests as the line gives them; empty when it has none.
  std::string md5, sha256;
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

  // path,outcome,viruses,records,error,record_findings,path_hex,boot_code,md5,sha256 with a
  // heading row;
  // fields quoted as RFC 4180 asks. The path is UTF-8 as the report's is; path_hex has its bytes
  // when it is not.
  void WriteCsv(std::ostream& out) const;
  // Counts by outcome and by virus, the infected images (the first kListedInfected of them by
  // name, then how many more), the records whose code stayed resident (the first
  // kListedResident of them by the image's name, then how many more), the images that could not
  // be checked and why, then the boot programs the catalogue does not know (by their code's hash,
  // the most often seen first, each with how many records carry it and the first of them by image
  // name; the first kListedUnknown, then how many more).
  void WriteTable(std::ostream& out, double seconds) const;
  // A line per folder (the images' parent folders, by name), with its images by outcome:
  // "dumps/box-04: 40 images, 4 infected, 1 error".
  void WriteFolders(std::ostream& out) const;
  static constexpr std::size_t kListedInfected = 20;
  static constexpr std::size_t kListedUnknown = 20;
  static constexpr std::size_t kListedResident = 20;

 private:
  void WriteUnknownCode(std::ostream& out) const;
  // A row as it is kept: its path, and the rest packed into one string (a run over 100,000
  // images kept a tenth of its rows' memory in the empty lists and strings of each).
  struct Stored {
    std::string path;
    std::string rest;
  };
  static ImageRow Unpack(const Stored& stored);
  // The rows in name order.
  std::vector<const Stored*> ByName() const;
  // A deque: grown to 100,000 rows and more, a vector would hold its old rows and twice as many
  // new ones at once.
  std::deque<Stored> rows_;
};

// One CSV field, quoted when it holds a comma, a quote, a line break or a leading blank.
std::string CsvField(const std::string& text);

}  // namespace scan
