// One line of the archive report per image: the programs' reports merged into one JSON object.
#include "scan-archive/merge.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace scan {
namespace {

// Length of the UTF-8 sequence that starts at `i`, or 0 when it is not a valid one.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  // Plain char may be signed, which would make every byte from 80h up negative and fail the range
  // tests below. `i` must be inside the text.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t length = 0;
  std::uint32_t code = 0;
  if (c < 0x80) return 1;
  // C0h and C1h could only start overlong forms of ASCII, and bytes 80h to BFh only continue a
  // sequence, so both end in the 0 below.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2, code = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3, code = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4, code = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
  // the string.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 82h, then 20ACh.
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
      (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
    return 0;
  }
  return length;
}

// A member of an object, or null (never inserts, never throws).
const Json& At(const Json& object, const char* key) {
  // One lasting null, so that a reference can be returned for a missing member too. A reference to
  // a found member is good only as long as `object` lives unchanged.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A missing member or one of another type reads as empty text, so a malformed report cannot throw
// here.
std::string Text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// Where a finding sits, to tell the same finding seen by two runs (trawler's partition record
// is read again for every drive of the disk).
using FindingKey =
    std::tuple<std::string, std::string, std::string, std::string, std::string, std::string>;
// Numbers are compared as their JSON text, and a missing one becomes "null", which keeps it apart
// from sector 0 ("0"). Fields outside the key, such as chs or hidden, do not make a finding a new
// one.
FindingKey KeyOf(const Json& f) {
  return {Text(At(f, "program")),     Text(At(f, "virus")), Text(At(f, "record")),
          At(f, "bios_drive").dump(), At(f, "lba").dump(),  At(f, "address").dump()};
}

std::string RunName(const ProgramRun& run) {
  return run.program + " " + run.drive;
}

// What a run that could not check its record tells about why.
std::vector<std::string> RunErrors(const ProgramRun& run, const std::string& outcome) {
  // The lines come in the order they are added, and the first one of all runs may become the
  // image's `error`, so the time limit is named before its consequences.
  std::vector<std::string> errors;
  const std::string name = RunName(run);
  if (run.timed_out) errors.push_back(name + ": stopped at the time limit");
  if (!run.report) {
    if (run.signal != 0) {
      errors.push_back(name + ": ended by signal " + std::to_string(run.signal));
    } else if (!run.failure.empty()) {
      errors.push_back(name + ": " + run.failure);
    } else if (!run.timed_out) {
      // Said only when nothing better explains the missing report: a signal, a failure text and
      // the time limit each take precedence.
      errors.push_back(name + ": wrote no report (exit code " + std::to_string(run.exit_code) +
                       ")");
    }
    return errors;
  }
  // A finished check needs no reasons, though a time limit noted above is still returned.
  if (outcome == "clean" || outcome == "infected") return errors;
  const Json& listed = At(*run.report, "errors");
  if (listed.is_array()) {
    for (const Json& e : listed) {
      std::string text = name + ": " + Text(At(e, "message"));
      const std::string request = Text(At(e, "request"));
      // The request is left out for host errors. Otherwise source "bios", request "read" and lba
      // 63 would add " (bios read of sector 63)".
      if (!request.empty() && Text(At(e, "source")) != "host") {
        text += " (" + Text(At(e, "source")) + " " + request;
        if (At(e, "lba").is_number()) text += " of sector " + At(e, "lba").dump();
        text += ")";
      }
      errors.push_back(text);
    }
  }
  // Keeps an unfinished check from going without a reason when its report lists none.
  if (errors.empty()) {
    errors.push_back(name + ": not checked (the run ended: " + Text(At(*run.report, "end")) + ")");
  }
  return errors;
}

}  // namespace

// Empty text counts as valid.
bool IsUtf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = Utf8Length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Makes any path fit for a JSON string: valid sequences are kept and each stray byte becomes a
// two-byte character. Byte E9h becomes C3 A9, which is U+00E9. The result is for reading only,
// since a path that really holds U+00E9 gives the same text.
std::string PathText(const std::string& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t n = Utf8Length(path, i);
    if (n != 0) {
      out.append(path, i, n);
      i += n;
    } else {
      // U+0080 to U+00FF, the byte's own value as a code point.
      const unsigned char c = static_cast<unsigned char>(path[i]);
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const unsigned char c = static_cast<unsigned char>(ch);
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

// The reverse of PutPath. path_hex is preferred because it holds the exact bytes ("e9" is 14 * 16
// + 9 = E9h), while `path` may have been altered for display. Damaged hex gives no path at all
// instead of falling back to `path`, which could name another file.
std::optional<std::string> LinePath(const Json& line) {
  if (!line.is_object()) return std::nullopt;
  const auto hex = line.find("path_hex");
  if (hex != line.end() && hex->is_string()) {
    const std::string digits = hex->get<std::string>();
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
      const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int high = value(digits[i]), low = value(digits[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
  }
  const auto path = line.find("path");
  if (path != line.end() && path->is_string()) return path->get<std::string>();
  return std::nullopt;
}

// path_hex is added only when `path` could not keep the bytes, so its presence tells a reader
// which of the two to use.
static void PutPath(Json& line, const std::string& path) {
  line["path"] = PathText(path);
  if (!IsUtf8(path)) line["path_hex"] = Hex(path);
}

// Collects findings and errors over all runs first and settles the outcome after the last one.
// With no runs and no facts.error the outcome would be "clean", so a caller without runs has to
// give an error.
Json MergeImage(const ImageFacts& facts, const std::vector<ProgramRun>& runs) {
  Json line = Json::object();
  PutPath(line, facts.path);
  // An unknown size is null, which keeps it apart from an empty file's 0.
  line["size"] = facts.size ? Json(*facts.size) : Json(nullptr);
  line["medium"] = facts.medium.empty() ? Json(nullptr) : Json(facts.medium);
  line["format"] = facts.format.empty() ? Json(nullptr) : Json(facts.format);
  if (facts.memory) {
    line["memory"] = PathText(*facts.memory);
  } else {
    line["memory"] = nullptr;
  }

  Json findings = Json::array();
  std::set<FindingKey> seen;
  std::vector<std::string> errors;
  // Put in before the runs' errors, so that a problem with the image itself is the one shown as
  // `error`.
  if (!facts.error.empty()) errors.push_back(facts.error);
  bool host_error = !facts.error.empty();
  bool unchecked = false;
  Json reports = Json::array();
  for (const ProgramRun& run : runs) {
    // Stays "error" when the run left no report or one that is not an object. An object without an
    // outcome gives empty text, which counts as not checked.
    std::string outcome = "error";
    if (run.report && run.report->is_object()) {
      outcome = Text(At(*run.report, "outcome"));
      const Json& listed = At(*run.report, "findings");
      if (listed.is_array()) {
        for (const Json& f : listed) {
          if (!f.is_object()) continue;
          // Built anew with a fixed set of members, absent ones as null, so findings of different
          // programs have the same shape.
          Json merged = Json::object();
          merged["program"] = run.program;
          merged["virus"] = At(f, "virus");
          merged["record"] = At(f, "record");
          merged["bios_drive"] = At(f, "bios_drive");
          merged["dos_letter"] = At(f, "dos_letter");
          merged["lba"] = At(f, "lba");
          merged["chs"] = At(f, "chs");
          merged["signature_offset"] = At(f, "signature_offset");
          merged["address"] = At(f, "address");
          merged["hidden"] = At(f, "hidden");
          // The first run to see a finding keeps it. The key is made before the move empties
          // `merged`.
          if (seen.insert(KeyOf(merged)).second) findings.push_back(std::move(merged));
        }
      }
    }
    // A timed-out run counts as an error whatever its report says, but the findings it did report
    // are already collected above.
    if (outcome == "error" || !run.report || run.timed_out) {
      host_error = true;
    } else if (outcome != "clean" && outcome != "infected" && outcome != "repaired" &&
               outcome != "partly-repaired") {
      unchecked = true;
    }
    for (std::string& e : RunErrors(run, outcome)) errors.push_back(std::move(e));

    Json entry = Json::object();
    entry["program"] = run.program;
    entry["drive"] = run.drive;
    // A negative exit code stands for none and is written as null.
    entry["exit_code"] = run.exit_code >= 0 ? Json(run.exit_code) : Json(nullptr);
    entry["report"] = run.report ? *run.report : Json(nullptr);
    reports.push_back(std::move(entry));
  }
  // The strongest answer wins: infected, then error, not-checked, clean. If one run finds a virus
  // and another times out, the image is "infected" and the time limit still appears in `errors`.
  if (!findings.empty()) {
    line["outcome"] = "infected";
  } else if (host_error) {
    line["outcome"] = "error";
  } else if (unchecked) {
    line["outcome"] = "not-checked";
  } else {
    line["outcome"] = "clean";
  }
  line["findings"] = std::move(findings);
  line["error"] = errors.empty() ? Json(nullptr) : Json(errors.front());
  line["errors"] = errors;
  line["notes"] = facts.notes;
  line["reports"] = std::move(reports);
  return line;
}

// A line for an image without any program run, shaped like the others because it goes through
// MergeImage. `why` must not be empty: it alone makes the outcome "error" instead of "clean".
Json LostImage(const std::string& path, std::optional<std::uint64_t> size, const std::string& why) {
  ImageFacts facts;
  facts.path = path;
  facts.size = size;
  facts.error = why;
  return MergeImage(facts, {});
}

}  // namespace scan
