// What a run keeps of each image for the CSV summary and the closing table.
#include "scan-archive/summary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>

#include "platform/run/command_output.h"

namespace scan {
namespace {

// Turns report lines into rows, one per image, and derives an exit code, a CSV and a closing table
// from them. RowOf reads a line into an ImageRow, using AddOnce to keep its lists free of blanks
// and repeats, and Summary::Add stores the row. The const methods work their answer out from rows_
// at each call, so they cover just the rows added so far and need no order among themselves.
void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(item);
  }
}

// The separator goes in front of an item once there is text before it: "boot" and "memory" give
// "boot; memory", and an empty list gives an empty field.
std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

// A name for the terminal: control characters (a newline in a name) shown as ?.
std::string Printable(const std::string& text) {
  std::string out = text;
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
  // and would turn into ? as well.
  std::replace_if(
      out.begin(), out.end(),
      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }, '?');
  return out;
}

// A member of an object when it is a string, else `absent` (never throws).
std::string StringOf(const Json& object, const char* key, const std::string& absent = "") {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : absent;
}

// What the row keeps of one record of the record scan.
void AddRecord(const Json& r, ImageRow& row) {
  if (!r.is_object()) return;
  const auto lba = r.find("lba");
  const std::string where =
      StringOf(r, "kind", "?") + " at sector " + (lba != r.end() ? lba->dump() : "?");
  const auto behaviour = r.find("behaviour");
  if (behaviour != r.end() && behaviour->is_object() &&
      behaviour->value("resident", Json(false)) == Json(true)) {
    row.resident.push_back(where);
  }
  const auto found = r.find("findings");
  if (found != r.end() && found->is_array()) {
    for (const Json& f : *found) {
      if (!f.is_object()) continue;
      // The record scan's viruses count as the programs' do: its names are theirs.
      const std::string virus = StringOf(f, "virus");
      if (!virus.empty()) {
        AddOnce(row.viruses, virus);
        AddOnce(row.record_findings, virus + " in " + where);
        continue;
      }
      const std::string rule = StringOf(f, "rule");
      if (StringOf(f, "program") != "rules" || rule.empty()) continue;
      const auto tags = f.find("tags");
      const bool advice = tags != f.end() && tags->is_array() &&
                          std::find(tags->begin(), tags->end(), Json("advice")) != tags->end();
      AddOnce(row.record_findings, "rule " + rule + (advice ? " (advice)" : "") + " in " + where);
      if (!advice) AddOnce(row.rules, rule);
    }
  }
  const auto code = r.find("boot_code");
  if (code == r.end() || !code->is_object()) return;
  const std::string kind = StringOf(*code, "kind", "?");
  row.boot_code.push_back(StringOf(*code, "name", kind) + " in " + where);
  if (kind == "unknown") {
    row.unknown_code.push_back(
        {StringOf(*code, "sha256", "?"), StringOf(*code, "family", "?"), where});
  }
}

}  // namespace

bool RowOf(const Json& line, ImageRow& row) {
  const std::optional<std::string> path = LinePath(line);
  if (!path) return false;
  row = ImageRow{};
  row.path = *path;
  const auto outcome = line.find("outcome");
  row.outcome = outcome != line.end() && outcome->is_string() ? outcome->get<std::string>() : "";
  const auto findings = line.find("findings");
  if (findings != line.end() && findings->is_array()) {
    for (const Json& f : *findings) {
      if (!f.is_object()) continue;
      const auto virus = f.find("virus");
      const auto record = f.find("record");
      if (virus != f.end() && virus->is_string()) AddOnce(row.viruses, virus->get<std::string>());
      if (record != f.end() && record->is_string()) {
        AddOnce(row.records, record->get<std::string>());
      }
    }
  }
  const auto records = line.find("records");
  if (records != line.end() && records->is_array()) {
    for (const Json& r : *records) AddRecord(r, row);
  }
  const auto error = line.find("error");
  if (error != line.end() && error->is_string()) row.error = error->get<std::string>();
  row.md5 = StringOf(line, "md5");
  row.sha256 = StringOf(line, "sha256");
  return !row.outcome.empty();
}

namespace {

// The packed rest of a row: each text as its size and bytes, each list as its count and texts.
void PutCount(std::string& out, std::size_t n);

void PutText(std::string& out, const std::string& text) {
  PutCount(out, text.size());
  out += text;
}

void PutCount(std::string& out, std::size_t n) {
  const auto count = static_cast<std::uint32_t>(n);
  out.append(reinterpret_cast<const char*>(&count), sizeof count);
}

void PutList(std::string& out, const std::vector<std::string>& list) {
  PutCount(out, list.size());
  for (const std::string& item : list) PutText(out, item);
}

std::uint32_t TakeCount(const std::string& in, std::size_t& at) {
  std::uint32_t n = 0;
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  return n;
}

std::string TakeText(const std::string& in, std::size_t& at) {
  const std::uint32_t size = TakeCount(in, at);
  std::string text = in.substr(at, size);
  at += size;
  return text;
}

std::vector<std::string> TakeList(const std::string& in, std::size_t& at) {
  std::vector<std::string> list(TakeCount(in, at));
  for (std::string& item : list) item = TakeText(in, at);
  return list;
}

}  // namespace

void Summary::Add(ImageRow row) {
  // Every member by name: a member added to ImageRow fails to build here until it is packed.
  const auto& [path, outcome, viruses, records, error, record_findings, rules, boot_code,
               unknown_code, resident, md5, sha256] = row;
  std::string rest;
  PutText(rest, outcome);
  PutList(rest, viruses);
  PutList(rest, records);
  PutText(rest, error);
  PutList(rest, record_findings);
  PutList(rest, rules);
  PutList(rest, boot_code);
  PutCount(rest, unknown_code.size());
  for (const ImageRow::UnknownCode& code : unknown_code) {
    PutText(rest, code.sha256);
    PutText(rest, code.family);
    PutText(rest, code.where);
  }
  PutList(rest, resident);
  PutText(rest, md5);
  PutText(rest, sha256);
  rows_.push_back(Stored{std::move(row.path), std::move(rest)});
}

ImageRow Summary::Unpack(const Stored& stored) {
  ImageRow row;
  std::size_t at = 0;
  const std::string& in = stored.rest;
  row.path = stored.path;
  row.outcome = TakeText(in, at);
  row.viruses = TakeList(in, at);
  row.records = TakeList(in, at);
  row.error = TakeText(in, at);
  row.record_findings = TakeList(in, at);
  row.rules = TakeList(in, at);
  row.boot_code = TakeList(in, at);
  row.unknown_code.resize(TakeCount(in, at));
  for (ImageRow::UnknownCode& code : row.unknown_code) {
    code.sha256 = TakeText(in, at);
    code.family = TakeText(in, at);
    code.where = TakeText(in, at);
  }
  row.resident = TakeList(in, at);
  row.md5 = TakeText(in, at);
  row.sha256 = TakeText(in, at);
  return row;
}

std::vector<const Summary::Stored*> Summary::ByName() const {
  std::vector<const Stored*> sorted;
  for (const Stored& r : rows_) sorted.push_back(&r);
  std::sort(sorted.begin(), sorted.end(),
            [](const Stored* a, const Stored* b) { return a->path < b->path; });
  return sorted;
}

bool Summary::AnyFound() const {
  return std::any_of(rows_.begin(), rows_.end(), [](const Stored& s) {
    const ImageRow r = Unpack(s);
    return r.outcome == "infected" || !r.viruses.empty();
  });
}

bool Summary::AnyUnchecked() const {
  return std::any_of(rows_.begin(), rows_.end(),
                     [](const Stored& s) { return Unpack(s).outcome != "clean"; });
}

// The order matters: AnyUnchecked is true for every outcome but "clean", "infected" included. With
// no rows the result is 0.
int Summary::ExitCode() const {
  if (AnyFound()) return 1;
  if (AnyUnchecked()) return 2;
  return 0;
}

std::string CsvField(const std::string& text) {
  const bool quote = text.find_first_of(",\"\r\n") != std::string::npos ||
                     (!text.empty() && (text.front() == ' ' || text.back() == ' '));
  if (!quote) return text;
  // Quotes inside are doubled: a"b becomes "a""b".
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void Summary::WriteCsv(std::ostream& out) const {
  out << "path,outcome,viruses,records,error,record_findings,path_hex,boot_code,md5,sha256\r\n";
  // In name order, whatever order the checks ended in.
  for (const Stored* row : ByName()) {
    const ImageRow r = Unpack(*row);
    // UTF-8 as the report's path is, and the exact bytes beside when that is not the name itself
    // (at the end: the columns before keep their places).
    out << CsvField(PathText(r.path)) << ',' << CsvField(r.outcome) << ','
        << CsvField(JoinList(r.viruses)) << ',' << CsvField(JoinList(r.records)) << ','
        << CsvField(r.error) << ',' << CsvField(JoinList(r.record_findings)) << ','
        << (IsUtf8(r.path) ? "" : Hex(r.path)) << ',' << CsvField(JoinList(r.boot_code)) << ','
        << CsvField(r.md5) << ',' << CsvField(r.sha256) << "\r\n";
  }
}

void Summary::WriteTable(std::ostream& out, double seconds) const {
  std::map<std::string, std::size_t> by_outcome, by_virus;
  for (const Stored& s : rows_) {
    const ImageRow r = Unpack(s);
    ++by_outcome[r.outcome];
    for (const std::string& v : r.viruses) ++by_virus[v];
  }
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.1f s, %.1f images/s", seconds,
                seconds > 0 ? static_cast<double>(rows_.size()) / seconds : 0.0);
  out << pc::Counted(rows_.size(), "image") << " checked (" << rate << ")\n\n";
  out << std::left << std::setw(40) << "Outcome"
      << "Images\n";
  for (const char* o : {"clean", "infected", "not-checked", "error"}) {
    const auto it = by_outcome.find(o);
    if (it != by_outcome.end()) out << std::setw(40) << o << it->second << "\n";
  }
  if (!by_virus.empty()) {
    out << "\n"
        << std::setw(40) << "Virus"
        << "Images\n";
    for (const auto& [virus, count] : by_virus) out << std::setw(40) << virus << count << "\n";
  }
  const std::vector<const Stored*> by_name = ByName();
  std::vector<ImageRow> infected;  // the first kListedInfected
  std::size_t infected_count = 0;
  for (const Stored* s : by_name) {
    ImageRow r = Unpack(*s);
    if (r.outcome != "infected") continue;
    if (infected_count++ < kListedInfected) infected.push_back(std::move(r));
  }
  if (infected_count != 0) out << "\nInfected:\n";
  for (const ImageRow& r : infected) {
    std::vector<std::string> found = r.viruses;
    for (const std::string& rule : r.rules) found.push_back("rule " + rule);
    out << "  " << Printable(PathText(r.path)) << ": " << Printable(JoinList(found)) << "\n";
  }
  if (infected_count > kListedInfected) {
    out << "  ... and " << infected_count - kListedInfected << " more\n";
  }
  std::size_t resident = 0;
  for (const Stored* s : by_name) {
    for (const std::string& where : Unpack(*s).resident) {
      if (resident == 0) out << "\nResident (the code stayed in memory when run; advice):\n";
      if (resident++ < kListedResident) {
        out << "  " << Printable(PathText(s->path)) << ": " << Printable(where) << "\n";
      }
    }
  }
  if (resident > kListedResident) out << "  ... and " << resident - kListedResident << " more\n";
  bool heading = false;
  for (const Stored& s : rows_) {
    const ImageRow r = Unpack(s);
    if (r.outcome != "error" && r.outcome != "not-checked") continue;
    if (!heading) out << "\nNot checked:\n";
    heading = true;
    out << "  " << Printable(PathText(r.path)) << ": " << Printable(r.error) << "\n";
  }
  WriteUnknownCode(out);
}

void Summary::WriteFolders(std::ostream& out) const {
  struct Counts {
    std::size_t images = 0;
    std::map<std::string, std::size_t> by_outcome;
  };
  std::map<std::string, Counts> folders;
  for (const Stored& s : rows_) {
    const ImageRow r = Unpack(s);
    const std::size_t slash = r.path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : r.path.substr(0, slash);
    Counts& c = folders[folder];
    ++c.images;
    ++c.by_outcome[r.outcome];
  }
  if (!folders.empty()) out << "\nBy folder:\n";
  for (const auto& [folder, c] : folders) {
    // The folder as the report spells it: its bytes may be no UTF-8, nor free of line breaks.
    out << "  " << PathText(folder) << ": " << pc::Counted(c.images, "image");
    for (const char* o : {"infected", "not-checked", "error"}) {
      if (const auto it = c.by_outcome.find(o); it != c.by_outcome.end()) {
        out << ", " << it->second << " " << o;
      }
    }
    out << "\n";
  }
}

void Summary::WriteUnknownCode(std::ostream& out) const {
  struct Seen {
    std::size_t records = 0;
    const Stored* first = nullptr;  // by image name
    std::string where;
  };
  std::map<std::pair<std::string, std::string>, Seen> programs;  // by family and hash
  std::size_t records = 0;
  for (const Stored& s : rows_) {
    for (const ImageRow::UnknownCode& code : Unpack(s).unknown_code) {
      Seen& seen = programs[{code.family, code.sha256}];
      ++seen.records;
      ++records;
      if (seen.first == nullptr || s.path < seen.first->path) {
        seen.first = &s;
        seen.where = code.where;
      }
    }
  }
  if (programs.empty()) return;
  std::vector<std::pair<const std::pair<std::string, std::string>*, const Seen*>> sorted;
  for (const auto& [key, seen] : programs) sorted.emplace_back(&key, &seen);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second->records > b.second->records;
  });
  out << "\nUnknown boot programs: " << programs.size() << ", in " << records
      << (records == 1 ? " record" : " records") << " (SHA-256 of the code, family)\n";
  for (std::size_t i = 0; i < sorted.size() && i < kListedUnknown; ++i) {
    const auto& [key, seen] = sorted[i];
    out << "  " << Printable(key->second) << " " << Printable(key->first) << ", " << seen->records
        << (seen->records == 1 ? " record" : " records") << ": "
        << Printable(PathText(seen->first->path)) << " (" << Printable(seen->where) << ")\n";
  }
  if (sorted.size() > kListedUnknown) {
    out << "  ... and " << sorted.size() - kListedUnknown << " more\n";
  }
}

}  // namespace scan
