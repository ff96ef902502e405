// The report's lines as a DFXML document (Digital Forensics XML, in the form fiwalk writes it), so
// that an archive's catalogue of files and hashes takes in scan-archive's records: per image a
// <source> naming it, then a <volume> of its records, each a <fileobject> placed by its byte run
// and keyed by its SHA-256. What the programs and the record scan tell of the image and of each
// record stands beside, in scan-archive's own namespace (kBootavNamespace, prefix bootav).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "scan-archive/merge.h"

namespace scan {

// The namespace of scan-archive's own elements in the document: a URN of the project's, which
// names no document to fetch.
inline constexpr std::string_view kBootavNamespace = "urn:bootav:scan-archive:1";

// Text as XML 1.0 character data, safe in an element and in a quoted attribute: & < > ' " as
// references, tab, line feed and carriage return as character references (kept as they are by a
// parser), the other control characters, which XML cannot hold at all, as their pictures of
// U+2400 (and U+FFFE, U+FFFF as U+FFFD); bytes that are not UTF-8 each as the code point of its
// value, as the lines' paths have them. `exact`, when given, tells whether the text says the
// bytes exactly.
std::string XmlText(std::string_view bytes, bool* exact = nullptr);

// The words of a command line as one line, each word that a shell would split or expand in single
// quotes.
std::string CommandLineText(const std::vector<std::string>& words);

// The document, made a piece at a time as the lines come.
class DfxmlDocument {
 public:
  // The declaration, <dfxml> with its namespaces, <metadata> and <creator>: this program, its
  // version, its `command_line` and the `start_time` of the run (ISO 8601, UTC).
  static std::string Head(const std::string& command_line, const std::string& start_time);
  // One line's image: its <source> and the <volume> of its records. The image is named by the
  // line's path as it stands in the line (already relative where --relative-to asks it).
  std::string Image(const Json& line);
  static std::string Tail();

 private:
  std::size_t next_id_ = 1;  // the <id> of the next <fileobject>, counted over the document
};

}  // namespace scan
