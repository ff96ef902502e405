// One line of the archive report per image: the programs' reports merged into one JSON object.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "scan-archive/records.h"

namespace scan {

using Json = nlohmann::ordered_json;

// A host path as JSON text, as the programs' reports give it: its bytes when they are UTF-8,
// else each byte that is not as \u00XX.
std::string PathText(const std::string& path);
bool IsUtf8(const std::string& text);
std::string Hex(const std::string& bytes);
// The path of a report line, exactly (from path_hex when there is one).
std::optional<std::string> LinePath(const Json& line);

// One run of a program over the image.
struct ProgramRun {
  std::string program;                 // "trawler", "veldon", "defuser"
  std::string drive;                   // "A:", "C:", ...
  std::vector<std::string> arguments;  // after the program name
  int exit_code = -1;                  // -1: did not exit on its own
  int signal = 0;                      // the signal that ended it, if one did
  bool timed_out = false;              // stopped at the time limit
  std::optional<Json> report;          // null: no report, or one that could not be read
  std::string failure;                 // why there is no report (start failure, bad JSON)
};

struct ImageFacts {
  std::string path;
  std::optional<std::string> target;  // for a symbolic link: the file it leads to
  std::optional<std::uint64_t> size;
  std::string medium;                 // "diskette", "fixed-disk", "" when no image
  std::string format;                 // "raw", "fixed-vhd", ...
  std::optional<std::string> memory;  // the paired memory image
  std::string error;                  // why the image could not be checked at all
  std::vector<std::string> notes;     // what was not scanned, and why
  // The record scan (records.h): every record of the medium; empty when there is no medium.
  std::vector<Record> records;
  std::optional<std::uint8_t> media;  // a diskette's media byte, as the record scan read it
  // The hashes of the file and of a container's media (hashes.h), members of the line as they
  // stand; empty when none were made (--hash none, a file that was not read).
  Json hashes = Json::object();
};

// The report line of one image: path, size, outcome, merged findings, the record scan, errors,
// notes and the programs' own reports. Outcome: "infected" when a program or the record scan
// found something (a rule of the user's too, unless it is tagged advice), else "error" when the
// image or a run failed on the host, else "not-checked" when a program could not read what it
// looks at or a record was not checked, else "clean". A boot program the catalogue does not know
// changes nothing of it. Where the record scan found what no program did, a note says why the
// programs missed it.
Json MergeImage(const ImageFacts& facts, const std::vector<ProgramRun>& runs);

// A line for a job that ended without writing one (killed, crashed, past the time limit).
Json LostImage(const std::string& path, std::optional<std::uint64_t> size, const std::string& why);

}  // namespace scan
