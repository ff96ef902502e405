// The archive report as one HTML page: totals, charts, a table of every image, and each infected
// image's records and screens. The page is self-contained (inline style and script, the charts
// drawn here as SVG) and takes nothing from the network.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan-archive/merge.h"
#include "scan-archive/run.h"

namespace scan {

// Text of the report as HTML text, safe in an element and in a quoted attribute: & < > " ' as
// references, control characters as the pictures of U+2400 (a newline in a name shows as ␊).
std::string HtmlText(std::string_view utf8);
// A host name for the page, exactly: its UTF-8 as it is, each byte that is not UTF-8 as \xNN.
std::string NameText(const std::string& bytes);

// One screen as its user saw it: 25 rows of 80 cells in a <pre>, the rows being the report's
// UTF-8 (code page 437 glyphs), the colours those of the DOS attribute bytes in `attributes` (one
// string of two hex digits a cell, per row) when given, else light grey on black.
std::string ScreenHtml(const Json& rows, const Json& attributes = Json());

// The page, built line by line: of each image it keeps a row of the table, and of an infected one
// also its details, already as HTML.
class HtmlReport {
 public:
  // `source`: the name of the report the page is made from, for its heading.
  explicit HtmlReport(std::string source);

  // False (and counted) for a line that is not one of the report's.
  bool Add(const Json& line);
  std::size_t images() const { return rows_.size(); }
  std::size_t left_out() const { return left_out_; }

  // The page, in pieces to `write` in their order (the page of a large archive is written as it
  // is made), or whole.
  using Writer = std::function<void(std::string_view)>;
  void Page(const Writer& write) const;
  std::string Page() const;

 private:
  using Counts = std::map<std::string, std::size_t>;  // images by outcome
  struct Row {
    std::string path;  // the exact bytes: the table's order
    std::string name;  // NameText of the path
    std::string outcome;
    std::string format;
    std::optional<std::uint64_t> size;
    std::vector<std::string> viruses;
    std::string records;  // the cell, as HTML
    std::string boot;
    std::string md5, sha256;
    std::string error;
    std::string details;  // as HTML; only for an infected image
  };

  std::string Totals() const;
  std::string Charts() const;
  void Table(const Writer& write) const;

  std::string source_;
  std::vector<Row> rows_;
  std::size_t left_out_ = 0;
  Counts by_outcome_;
  std::map<std::string, std::size_t> by_virus_, by_boot_;
  std::map<std::string, Counts> by_folder_, by_format_;
  bool any_boot_ = false, any_md5_ = false, any_sha256_ = false;
};

// What is wrong with --html as given, or nothing: with --from it checks no PATH; alone it needs
// the report as a file (-o FILE) to make the page from at the end; the page is no file of the
// run's inputs or other outputs.
std::optional<std::string> HtmlOptionsProblem(const ArchiveOptions& options);

// Reads the report lines of `report` and writes the page to `page` (as scan-archive's other
// files are written); says on standard error what failed. Returns kExitClean or kExitUsage.
int WriteHtmlReport(const std::string& report, const std::string& page);

}  // namespace scan
