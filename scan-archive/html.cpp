// The archive report as one HTML page: totals, charts, a table of every image, and each infected
// image's records and screens.
#include "scan-archive/html.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>

#include "platform/host/files/output_file.h"
#include "platform/host/files/sha256.h"

namespace scan {
namespace {

constexpr int kScreenRows = 25;
constexpr int kScreenColumns = 80;
constexpr unsigned kDefaultAttribute = 0x07;  // light grey on black
// Bars of a chart before the rest are summed up in one.
constexpr std::size_t kChartBars = 20;
// Glyphs of a chart's label before its start is cut (the end of a folder tells most).
constexpr std::size_t kLabelGlyphs = 44;
// What the page is written in: the pieces gathered up to this before each write.
constexpr std::size_t kWriteSize = std::size_t{4} << 20;
// Nesting of a behaviour profile shown before "…".
constexpr int kShownDepth = 6;

// The outcomes in the order of their weight: the table's first sort, the charts' segments.
constexpr std::array<const char*, 4> kOutcomes = {"infected", "error", "not-checked", "clean"};

std::size_t Rank(const std::string& outcome) {
  const auto it = std::find(kOutcomes.begin(), kOutcomes.end(), outcome);
  return static_cast<std::size_t>(it - kOutcomes.begin());
}

// A member of an object, or null.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string StringOf(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : "";
}

std::optional<std::uint64_t> UnsignedOf(const Json* value) {
  // A number parsed from the report is unsigned; one that a line was given in code may be signed.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const std::int64_t n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

void AddOnce(std::vector<std::string>& list, const std::string& item) {
  if (!item.empty() && std::find(list.begin(), list.end(), item) == list.end()) {
    list.push_back(item);
  }
}

// 1234567 as "1,234,567".
std::string Count(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// "1 image", "2 images".
std::string Counted(std::size_t n, const std::string& word) {
  return Count(n) + " " + word + (n == 1 ? "" : "s");
}

std::string Share(std::size_t part, std::size_t whole) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f%%",
                whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return text;
}

// The byte length of the UTF-8 sequence led by `lead` (the text is valid UTF-8: a parsed JSON
// string, or NameText's output).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

std::vector<std::string> Glyphs(const std::string& text) {
  std::vector<std::string> glyphs;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n =
        std::min(SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i);
    glyphs.push_back(text.substr(i, n));
    i += n;
  }
  return glyphs;
}

// A label for a chart: at most kLabelGlyphs glyphs, the start cut.
std::string ShortLabel(const std::string& text) {
  const std::vector<std::string> glyphs = Glyphs(text);
  if (glyphs.size() <= kLabelGlyphs) return text;
  std::string out = "\xE2\x80\xA6";  // …
  for (std::size_t i = glyphs.size() - (kLabelGlyphs - 1); i < glyphs.size(); ++i) {
    out += glyphs[i];
  }
  return out;
}

// A value for the page's address (#q=...): everything but the unreserved characters as %XX.
std::string UrlPart(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= left ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

// The Content-Security-Policy source of an inline style or script: its SHA-256.
std::string HashSource(std::string_view text) {
  const pc::host::Sha256Digest digest =
      pc::host::Sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return "'sha256-" + Base64(digest) + "'";
}

std::string Drive(const Json& finding) {
  const std::optional<std::uint64_t> bios = UnsignedOf(Member(finding, "bios_drive"));
  const std::string letter = StringOf(Member(finding, "dos_letter"));
  if (!bios) return letter;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%02llXh", static_cast<unsigned long long>(*bios & 0xFF));
  return letter.empty() ? hex : letter + " (" + hex + ")";
}

std::string Chs(const Json* chs) {
  if (chs == nullptr || !chs->is_object()) return "";
  const auto part = [&](const char* key) {
    const std::optional<std::uint64_t> v = UnsignedOf(Member(*chs, key));
    return v ? std::to_string(*v) : std::string("?");
  };
  return part("cylinder") + "/" + part("head") + "/" + part("sector");
}

std::string NumberText(const Json* value) {
  const std::optional<std::uint64_t> v = UnsignedOf(value);
  return v ? std::to_string(*v) : "";
}

std::string Hidden(const Json* hidden) {
  if (hidden == nullptr || !hidden->is_object()) return "";
  std::string text = Drive(*hidden) + " C/H/S " + Chs(Member(*hidden, "chs"));
  if (const auto lba = UnsignedOf(Member(*hidden, "lba")))
    text += " (LBA " + std::to_string(*lba) + ")";
  if (const auto count = UnsignedOf(Member(*hidden, "count"))) {
    text += ", " + std::to_string(*count) + (*count == 1 ? " sector" : " sectors");
  }
  return text;
}

// A table of HTML cells: `heading` the column names, each row as many cells (HTML already).
std::string HtmlTable(const std::string& css_class, const std::vector<std::string>& heading,
                      const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<table class=\"" + css_class + "\"><thead><tr>";
  for (const std::string& h : heading) out += "<th>" + HtmlText(h) + "</th>";
  out += "</tr></thead><tbody>";
  for (const std::vector<std::string>& row : rows) {
    out += "<tr>";
    for (const std::string& cell : row) out += "<td>" + cell + "</td>";
    out += "</tr>";
  }
  return out + "</tbody></table>";
}

std::string FindingsTable(const Json& findings) {
  std::vector<std::vector<std::string>> rows;
  for (const Json& f : findings) {
    if (!f.is_object()) continue;
    std::string address = NumberText(Member(f, "address"));
    rows.push_back({HtmlText(StringOf(Member(f, "program"))),
                    "<b>" + HtmlText(StringOf(Member(f, "virus"))) + "</b>",
                    HtmlText(StringOf(Member(f, "record"))), HtmlText(Drive(f)),
                    HtmlText(NumberText(Member(f, "lba"))), HtmlText(Chs(Member(f, "chs"))),
                    HtmlText(NumberText(Member(f, "signature_offset"))), HtmlText(address),
                    HtmlText(Hidden(Member(f, "hidden")))});
  }
  return HtmlTable("facts",
                   {"Program", "Virus", "Record", "Drive", "LBA", "C/H/S", "Signature at",
                    "Memory address", "Hidden block"},
                   rows);
}

std::string Join(const std::vector<std::string>& items, const std::string& between) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : between) + item;
  return out;
}

// What the record scan found in one record: how many, the viruses, and each with the recogniser
// that found it and where (a count alone when that is all the line gives).
struct RecordFound {
  std::size_t count = 0;
  std::vector<std::string> viruses;
  std::string text;
};

RecordFound FoundIn(const Json& record) {
  RecordFound found;
  const Json* findings = Member(record, "findings");
  if (const auto n = UnsignedOf(findings)) {
    found.count = static_cast<std::size_t>(*n);
    found.text = std::to_string(*n);
  }
  if (findings == nullptr || !findings->is_array()) return found;
  std::vector<std::string> parts;
  for (const Json& f : *findings) {
    ++found.count;
    const std::string virus = f.is_string() ? f.get<std::string>() : StringOf(Member(f, "virus"));
    AddOnce(found.viruses, virus);
    std::vector<std::string> how;
    if (const std::string by = StringOf(Member(f, "recogniser")); !by.empty()) how.push_back(by);
    if (const auto at = UnsignedOf(Member(f, "signature_offset"))) {
      how.push_back("at byte " + std::to_string(*at));
    }
    if (const auto hidden = UnsignedOf(Member(f, "hidden_lba"))) {
      how.push_back("its hidden block at sector " + std::to_string(*hidden));
    }
    parts.push_back(how.empty() ? virus : virus + " (" + Join(how, ", ") + ")");
  }
  found.text = Join(parts, "; ");
  return found;
}

bool NotChecked(const Json& record) {
  const Json* checked = Member(record, "checked");
  return checked != nullptr && checked->is_boolean() && !checked->get<bool>();
}

// A chip of the table's records cell: red when a virus was found, struck when not checked.
std::string RecordChip(const std::string& label, bool found, bool unchecked,
                       const std::string& title) {
  std::string css = "rec";
  if (found) css += " found";
  if (unchecked) css += " unchecked";
  return "<span class=\"" + css + "\" title=\"" + HtmlText(title) + "\">" + HtmlText(label) +
         "</span>";
}

// The record scan in a cell: one chip a kind of record (a fixed disk has some sixty of track 0),
// in the order the scan met them, telling how many there are, how many hold a virus and how many
// could not be checked.
std::string RecordsCell(const Json& records) {
  struct Kind {
    std::string name;
    std::size_t count = 0, found = 0, unchecked = 0;
    std::vector<std::string> viruses;
  };
  std::vector<Kind> kinds;
  for (const Json& r : records) {
    if (!r.is_object()) continue;
    const std::string name = StringOf(Member(r, "kind"));
    auto kind =
        std::find_if(kinds.begin(), kinds.end(), [&](const Kind& k) { return k.name == name; });
    if (kind == kinds.end()) {
      Kind added;
      added.name = name;
      kind = kinds.insert(kinds.end(), std::move(added));
    }
    ++kind->count;
    const RecordFound found = FoundIn(r);
    if (found.count > 0) ++kind->found;
    for (const std::string& v : found.viruses) AddOnce(kind->viruses, v);
    if (NotChecked(r)) ++kind->unchecked;
  }
  std::string cell;
  for (const Kind& k : kinds) {
    std::vector<std::string> parts;
    if (k.found > 0) {
      parts.push_back(Count(k.found) + " with a virus" +
                      (k.viruses.empty() ? "" : " (" + Join(k.viruses, ", ") + ")"));
    }
    if (k.unchecked > 0) parts.push_back(Count(k.unchecked) + " not checked");
    const std::string title =
        Counted(k.count, "record") + (parts.empty() ? ", checked" : ": " + Join(parts, ", "));
    const std::string label = k.count > 1 ? k.name + " \xC3\x97" + Count(k.count) : k.name;  // ×
    cell += RecordChip(label, k.found > 0, k.unchecked > 0, title);
  }
  return cell;
}

// The boot program a record's code is, as the catalogue names it, else its kind ("unknown",
// "empty"); "" for a record that has none.
std::string BootCodeText(const Json& record) {
  const Json* code = Member(record, "boot_code");
  if (code == nullptr) return "";
  if (code->is_string()) return code->get<std::string>();
  const std::string name = StringOf(Member(*code, "name"));
  return name.empty() ? StringOf(Member(*code, "kind")) : name;
}

std::string PartitionText(const Json* partition) {
  if (partition == nullptr || !partition->is_object()) return "";
  std::string text = NumberText(Member(*partition, "index"));
  if (const auto type = UnsignedOf(Member(*partition, "type"))) {
    char hex[16];
    std::snprintf(hex, sizeof hex, ", type %02llXh", static_cast<unsigned long long>(*type & 0xFF));
    text += hex;
  } else if (const std::string guid = StringOf(Member(*partition, "type_guid")); !guid.empty()) {
    text += ", " + guid;
  }
  return text;
}

// The records that tell something (a virus found, or not checked), in full; the others counted.
std::string RecordsTable(const Json& records) {
  std::vector<std::vector<std::string>> rows;
  std::size_t others = 0;
  for (const Json& r : records) {
    if (!r.is_object()) continue;
    const RecordFound found = FoundIn(r);
    if (found.count == 0 && !NotChecked(r)) {
      ++others;
      continue;
    }
    std::string check;
    if (const Json* checked = Member(r, "checked"); checked && checked->is_boolean()) {
      check = checked->get<bool>() ? "yes" : "no";
      if (const std::string why = StringOf(Member(r, "why_not")); !why.empty()) check += ": " + why;
    }
    rows.push_back({HtmlText(StringOf(Member(r, "kind"))), HtmlText(Drive(r)),
                    HtmlText(NumberText(Member(r, "lba"))),
                    HtmlText(PartitionText(Member(r, "partition"))), HtmlText(check),
                    found.count > 0 ? "<b>" + HtmlText(found.text) + "</b>" : "",
                    HtmlText(BootCodeText(r))});
  }
  std::string out;
  if (!rows.empty()) {
    out = HtmlTable(
        "facts", {"Record", "Drive", "LBA", "Partition", "Checked", "Findings", "Boot code"}, rows);
  }
  if (others > 0) {
    out += "<p class=\"none\">" + Counted(others, rows.empty() ? "record" : "other record") +
           " checked, nothing found in " + (others == 1 ? "it" : "them") + ".</p>";
  }
  return out;
}

// Any JSON as nested lists, every string escaped: the behaviour profile, whatever its members.
std::string JsonHtml(const Json& value, int depth = 0) {
  if (depth > kShownDepth) return "\xE2\x80\xA6";
  if (value.is_object()) {
    std::string out = "<dl>";
    for (const auto& [key, member] : value.items()) {
      out += "<dt>" + HtmlText(key) + "</dt><dd>" + JsonHtml(member, depth + 1) + "</dd>";
    }
    return out + "</dl>";
  }
  if (value.is_array()) {
    if (value.empty()) return "none";
    std::string out = "<ul>";
    for (const Json& item : value) out += "<li>" + JsonHtml(item, depth + 1) + "</li>";
    return out + "</ul>";
  }
  if (value.is_string()) return HtmlText(value.get<std::string>());
  if (value.is_null()) return "\xE2\x80\x94";  // —
  return HtmlText(value.dump());
}

std::string TextList(const Json* items) {
  if (items == nullptr || !items->is_array() || items->empty()) return "";
  std::string out = "<ul>";
  for (const Json& item : *items) {
    out += "<li>" + HtmlText(item.is_string() ? item.get<std::string>() : item.dump()) + "</li>";
  }
  return out + "</ul>";
}

// The final screen of each run over the image.
std::string Screens(const Json* reports) {
  if (reports == nullptr || !reports->is_array()) return "";
  std::string out = "<div class=\"screens\">";
  for (const Json& run : *reports) {
    const Json* report = Member(run, "report");
    std::string caption = StringOf(Member(run, "program")) + " " + StringOf(Member(run, "drive"));
    if (const auto code = UnsignedOf(Member(run, "exit_code"))) {
      caption += " \xC2\xB7 exit code " + std::to_string(*code);
    }
    const std::string outcome = report ? StringOf(Member(*report, "outcome")) : "";
    if (!outcome.empty()) caption += " \xC2\xB7 " + outcome;
    out += "<figure><figcaption>" + HtmlText(caption) + "</figcaption>";
    const Json* screen = report ? Member(*report, "screen") : nullptr;
    if (screen != nullptr && screen->is_array()) {
      const Json* attributes = Member(*report, "screen_attributes");
      out += ScreenHtml(*screen, attributes ? *attributes : Json());
    } else {
      out +=
          "<p class=\"none\">No screen: the run wrote no report, or ended before the "
          "program ran.</p>";
    }
    out += "</figure>";
  }
  return out + "</div>";
}

// The details of an infected image: what was found where, its records, its behaviour, what
// could not be checked, and the programs' screens.
std::string Details(const Json& line) {
  std::string out = "<details><summary>Findings, records and screens</summary>";
  const Json* findings = Member(line, "findings");
  if (findings != nullptr && findings->is_array() && !findings->empty()) {
    out += "<h4>Findings</h4>" + FindingsTable(*findings);
  }
  const Json* records = Member(line, "records");
  if (records != nullptr && records->is_array() && !records->empty()) {
    out += "<h4>Records</h4>" + RecordsTable(*records);
  }
  if (const Json* behaviour = Member(line, "behaviour")) {
    out += "<h4>Behaviour</h4><div class=\"behaviour\">" + JsonHtml(*behaviour) + "</div>";
  }
  if (const std::string errors = TextList(Member(line, "errors")); !errors.empty()) {
    out += "<h4>Not checked</h4>" + errors;
  }
  if (const std::string notes = TextList(Member(line, "notes")); !notes.empty()) {
    out += "<h4>Notes</h4>" + notes;
  }
  out += "<h4>Screens</h4>" + Screens(Member(line, "reports"));
  return out + "</details>";
}

// The folder of a path, as the charts group it: up to its last '/'.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

struct Bar {
  std::string label;
  std::map<std::string, std::size_t> counts;
  std::size_t total = 0;
  std::string href;  // empty: no link
};

constexpr int kChartWidth = 1000;
constexpr int kLabelRight = 330;
constexpr int kBarLeft = 340;
constexpr int kBarWidth = 480;
constexpr int kCountLeft = 830;
constexpr int kRowHeight = 22;
constexpr int kLegendHeight = 28;

std::string Attribute(const char* name, long value) {
  return std::string(" ") + name + "=\"" + std::to_string(value) + "\"";
}

// Images of each group as stacked bars, one segment an outcome, the groups with most infected
// images first; a bar links to the table filtered to its group.
std::string BarChart(const std::string& title, const std::string& other_words,
                     std::vector<Bar> bars) {
  std::stable_sort(bars.begin(), bars.end(), [](const Bar& a, const Bar& b) {
    const std::size_t ai = a.counts.count("infected") ? a.counts.at("infected") : 0;
    const std::size_t bi = b.counts.count("infected") ? b.counts.at("infected") : 0;
    if (ai != bi) return ai > bi;
    return a.total > b.total;
  });
  if (bars.size() > kChartBars) {
    Bar rest;
    rest.label = Count(bars.size() - (kChartBars - 1)) + " " + other_words;
    for (std::size_t i = kChartBars - 1; i < bars.size(); ++i) {
      for (const auto& [outcome, n] : bars[i].counts) rest.counts[outcome] += n;
      rest.total += bars[i].total;
    }
    bars.resize(kChartBars - 1);
    bars.push_back(std::move(rest));
  }
  const int height = kLegendHeight + static_cast<int>(bars.size()) * kRowHeight + 6;
  std::string svg = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(kChartWidth) + " " + std::to_string(height) + "\"" +
                    Attribute("width", kChartWidth) + Attribute("height", height) +
                    " role=\"img\"><title>" + HtmlText(title) + "</title>";
  int x = kBarLeft;
  for (const char* outcome : kOutcomes) {
    svg += "<rect class=\"o-" + std::string(outcome) + "\"" + Attribute("x", x) +
           Attribute("y", 6) + Attribute("width", 12) + Attribute("height", 12) + "/>";
    svg += "<text class=\"legend\"" + Attribute("x", x + 17) + Attribute("y", 16) + ">" + outcome +
           "</text>";
    x += 110;
  }
  int y = kLegendHeight;
  for (const Bar& bar : bars) {
    std::string tip = bar.label + ": " + Counted(bar.total, "image");
    for (const char* outcome : kOutcomes) {
      const auto it = bar.counts.find(outcome);
      if (it != bar.counts.end()) tip += ", " + Count(it->second) + " " + outcome;
    }
    svg += bar.href.empty() ? "<g>" : "<a href=\"" + HtmlText(bar.href) + "\">";
    svg += "<title>" + HtmlText(tip) + "</title>";
    svg += "<text class=\"label\"" + Attribute("x", kLabelRight) + Attribute("y", y + 15) + ">" +
           HtmlText(ShortLabel(bar.label)) + "</text>";
    // Each bar is its group's images whole, a segment each outcome's share: a folder of ten
    // images reads as plainly as one of thousands. A segment of one image in thousands stays
    // visible; the widest gives up what that takes.
    std::vector<std::pair<const char*, double>> segments;
    double width = 0;
    for (const char* outcome : kOutcomes) {
      const auto it = bar.counts.find(outcome);
      if (it == bar.counts.end() || it->second == 0 || bar.total == 0) continue;
      segments.emplace_back(
          outcome, std::max(2.0, static_cast<double>(kBarWidth) * static_cast<double>(it->second) /
                                     static_cast<double>(bar.total)));
      width += segments.back().second;
    }
    if (!segments.empty()) {
      std::max_element(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->second -= width - kBarWidth;
    }
    double at = kBarLeft;
    for (const auto& [outcome, segment] : segments) {
      char rect[160];
      std::snprintf(rect, sizeof rect,
                    "<rect class=\"o-%s\" x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\"/>",
                    outcome, at, y + 3, segment, kRowHeight - 6);
      svg += rect;
      at += segment;
    }
    const auto infected = bar.counts.find("infected");
    const std::size_t found = infected == bar.counts.end() ? 0 : infected->second;
    svg += "<text class=\"count\"" + Attribute("x", kCountLeft) + Attribute("y", y + 15) + ">" +
           Count(found) + " of " + Count(bar.total) + " infected (" + Share(found, bar.total) +
           ")</text>";
    svg += bar.href.empty() ? "</g>" : "</a>";
    y += kRowHeight;
  }
  return svg + "</svg>";
}

constexpr const char* kStyle = R"(
:root { color-scheme: light; }
body { font: 14px/1.4 "DejaVu Sans", "Liberation Sans", Arial, sans-serif; margin: 0 24px 40px;
  color: #1d2330; background: #f6f7f9; }
h1 { font-size: 22px; margin: 18px 0 4px; }
h2 { font-size: 17px; margin: 26px 0 8px; }
h4 { margin: 14px 0 4px; }
.lead { color: #4a5263; margin: 0 0 12px; }
code, .mono { font-family: "DejaVu Sans Mono", "Liberation Mono", monospace; }
.totals { display: flex; gap: 24px; flex-wrap: wrap; align-items: flex-start; }
table { border-collapse: collapse; background: #fff; }
th, td { padding: 3px 8px; text-align: left; vertical-align: top; }
table.count { min-width: 240px; box-shadow: 0 1px 2px #0002; }
table.count caption { text-align: left; font-weight: bold; padding: 4px 0; }
table.count th, table.count td { border-bottom: 1px solid #e3e6eb; }
td.n { text-align: right; font-variant-numeric: tabular-nums; }
tr.o-infected td:first-child::before, tr.o-error td:first-child::before,
tr.o-not-checked td:first-child::before, tr.o-clean td:first-child::before {
  content: ""; display: inline-block; width: 10px; height: 10px; margin-right: 6px;
  border-radius: 2px; background: var(--c); }
.o-infected { --c: #c62828; fill: #c62828; }
.o-error { --c: #7b3fa0; fill: #7b3fa0; }
.o-not-checked { --c: #e0a100; fill: #e0a100; }
.o-clean { --c: #5d9c67; fill: #5d9c67; }
svg.chart { max-width: 100%; height: auto; background: #fff; box-shadow: 0 1px 2px #0002; }
svg.chart text { font-size: 13px; fill: #1d2330; }
svg.chart text.label { text-anchor: end; }
svg.chart a:hover text { text-decoration: underline; }
.filters { display: flex; gap: 16px; align-items: center; margin: 8px 0; flex-wrap: wrap; }
.filters input { width: 22em; }
#images { width: 100%; box-shadow: 0 1px 2px #0002; }
#images thead th { position: sticky; top: 0; background: #e9ecf1; z-index: 1; }
#images th button { font: inherit; font-weight: bold; border: 0; background: none; padding: 0;
  cursor: pointer; color: inherit; text-align: left; }
#images th[aria-sort=ascending] button::after { content: "\A0\25B2"; }
#images th[aria-sort=descending] button::after { content: "\A0\25BC"; }
#images > tbody > tr:first-child > td { border-top: 1px solid #e3e6eb; }
#images > tbody[data-outcome=infected] > tr:first-child { background: #fdeeee; }
#images td.path { overflow-wrap: anywhere; min-width: 14em; }
/* A digest in full (to copy, and for the filter), shown cut short. */
#images td.hash { font: 11px "DejaVu Sans Mono", monospace; max-width: 9em; overflow: hidden;
  text-overflow: ellipsis; white-space: nowrap; }
.outcome { font-weight: bold; color: var(--c); }
.rec { display: inline-block; padding: 0 5px; margin: 1px 2px; border-radius: 3px;
  background: #e6efe7; font-size: 12px; white-space: nowrap; }
.rec.found { background: #c62828; color: #fff; }
.rec.unchecked { background: #f3e3b5; text-decoration: line-through; }
.virus { color: #c62828; font-weight: bold; }
.bad { color: #7b3fa0; }
details summary { cursor: pointer; color: #27559c; }
table.facts th, table.facts td { border: 1px solid #d5d9e0; font-size: 13px; }
table.facts th { background: #eef0f4; }
.behaviour dl { margin: 0; display: grid; grid-template-columns: max-content auto; gap: 0 12px; }
.behaviour dt { font-weight: bold; }
.behaviour dd { margin: 0; }
.screens { display: flex; flex-wrap: wrap; gap: 16px; }
figure { margin: 0; }
figcaption { font-weight: bold; margin: 4px 0; }
pre.screen { margin: 0; padding: 6px; background: #000; color: #aaa; overflow: hidden;
  font: 12px/1.2 "DejaVu Sans Mono", "Liberation Mono", monospace; width: 80ch; height: 30em; }
.f0 { color: #000; } .f1 { color: #00a; } .f2 { color: #0a0; } .f3 { color: #0aa; }
.f4 { color: #a00; } .f5 { color: #a0a; } .f6 { color: #a50; } .f7 { color: #aaa; }
.f8 { color: #555; } .f9 { color: #55f; } .f10 { color: #5f5; } .f11 { color: #5ff; }
.f12 { color: #f55; } .f13 { color: #f5f; } .f14 { color: #ff5; } .f15 { color: #fff; }
.b0 { background: #000; } .b1 { background: #00a; } .b2 { background: #0a0; }
.b3 { background: #0aa; } .b4 { background: #a00; } .b5 { background: #a0a; }
.b6 { background: #a50; } .b7 { background: #aaa; }
.k { animation: blink 1s steps(1) infinite; }
@keyframes blink { 50% { color: transparent; } }
@media (prefers-reduced-motion: reduce) { .k { animation: none; } }
.none { color: #6b7280; }
)";

// Sorting by a column's header, filtering by text, outcome and format; the view is kept in the
// page's address (#sort=size&desc=1&q=...&outcome=...&format=...), so that a link or a bookmark
// opens it again, and the charts' bars are such links.
constexpr const char* kScript = R"(
(function () {
  'use strict';
  var table = document.getElementById('images');
  var heads = Array.prototype.slice.call(table.tHead.rows[0].cells);
  var bodies = Array.prototype.slice.call(table.tBodies);
  var query = document.getElementById('q');
  var outcome = document.getElementById('outcome');
  var format = document.getElementById('format');
  var shown = document.getElementById('shown');
  var text = new Map();
  bodies.forEach(function (body) { text.set(body, body.rows[0].textContent.toLowerCase()); });
  var state = { sort: table.getAttribute('data-sort'), desc: false };

  function value(body, column, numeric) {
    var cell = body.rows[0].cells[column];
    var v = cell.hasAttribute('data-v') ? cell.getAttribute('data-v') : cell.textContent;
    if (numeric) return v === '' ? -1 : Number(v);
    return v.toLowerCase();
  }

  function sort(key, desc) {
    var column = -1;
    heads.forEach(function (head, i) { if (head.getAttribute('data-key') === key) column = i; });
    if (column < 0) return;
    var numeric = heads[column].getAttribute('data-type') === 'num';
    var keyed = bodies.map(function (body, i) {
      return { body: body, v: value(body, column, numeric), i: i };
    });
    keyed.sort(function (a, b) {
      if (a.v < b.v) return desc ? 1 : -1;
      if (a.v > b.v) return desc ? -1 : 1;
      return a.i - b.i;
    });
    bodies = keyed.map(function (k) { return k.body; });
    var fragment = document.createDocumentFragment();
    bodies.forEach(function (body) { fragment.appendChild(body); });
    table.appendChild(fragment);
    heads.forEach(function (head, i) {
      head.setAttribute('aria-sort', i === column ? (desc ? 'descending' : 'ascending') : 'none');
    });
    state.sort = key;
    state.desc = desc;
  }

  function filter() {
    var words = query.value.trim().toLowerCase();
    var o = outcome.value, f = format.value, n = 0;
    bodies.forEach(function (body) {
      var show = (!o || body.getAttribute('data-outcome') === o) &&
                 (!f || body.getAttribute('data-format') === f) &&
                 (!words || text.get(body).indexOf(words) >= 0);
      body.hidden = !show;
      if (show) n++;
    });
    shown.textContent = n.toLocaleString('en-US');
  }

  function choose(select, v) {
    select.value = v || '';
    if (select.value !== (v || '')) select.value = '';
  }

  function save() {
    var p = new URLSearchParams();
    if (state.sort) p.set('sort', state.sort);
    if (state.desc) p.set('desc', '1');
    if (query.value) p.set('q', query.value);
    if (outcome.value) p.set('outcome', outcome.value);
    if (format.value) p.set('format', format.value);
    history.replaceState(null, '', '#' + p.toString());
  }

  function load() {
    var p = new URLSearchParams(location.hash.slice(1));
    query.value = p.get('q') || '';
    choose(outcome, p.get('outcome'));
    choose(format, p.get('format'));
    if (p.get('sort')) sort(p.get('sort'), p.get('desc') === '1');
    filter();
  }

  heads.forEach(function (head) {
    var button = head.querySelector('button');
    if (!button) return;
    button.addEventListener('click', function () {
      var key = head.getAttribute('data-key');
      sort(key, state.sort === key ? !state.desc : false);
      save();
    });
  });
  query.addEventListener('input', function () { filter(); save(); });
  outcome.addEventListener('change', function () { filter(); save(); });
  format.addEventListener('change', function () { filter(); save(); });
  window.addEventListener('hashchange', load);
  load();
  document.body.setAttribute('data-ready', '1');
})();
)";

struct Column {
  const char* key;
  const char* heading;
  bool numeric;
};

void Say(const std::string& line) {
  std::cerr << "scan-archive: " << line << "\n";
}

}  // namespace

std::string HtmlText(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (const char ch : utf8) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (c < 0x20) {
          // U+2400 + c, the control's picture.
          out += "\xE2\x90";
          out += static_cast<char>(0x80 + c);
        } else if (c == 0x7F) {
          out += "\xE2\x90\xA1";  // U+2421
        } else {
          out += ch;
        }
    }
  }
  return out;
}

std::string NameText(const std::string& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // A lead byte's sequence, valid or not: IsUtf8 tells of that one sequence.
    const std::size_t n = c >= 0x80 && c < 0xC0 ? 0 : SequenceLength(c);
    if (n != 0 && i + n <= bytes.size() && IsUtf8(bytes.substr(i, n))) {
      out.append(bytes, i, n);
      i += n;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++i;
    }
  }
  return out;
}

std::string ScreenHtml(const Json& rows, const Json& attributes) {
  // The parser drops a line break right after <pre>: this one, so that an empty first row stays.
  std::string out = "<pre class=\"screen\">\n";
  for (int row = 0; row < kScreenRows; ++row) {
    const std::size_t r = static_cast<std::size_t>(row);
    std::vector<std::string> glyphs;
    if (rows.is_array() && r < rows.size() && rows[r].is_string()) {
      glyphs = Glyphs(rows[r].get<std::string>());
    }
    if (glyphs.size() > static_cast<std::size_t>(kScreenColumns)) glyphs.resize(kScreenColumns);
    std::string hex;
    if (attributes.is_array() && r < attributes.size() && attributes[r].is_string()) {
      hex = attributes[r].get<std::string>();
    }
    const auto attribute = [&](int column) -> unsigned {
      const std::size_t at = static_cast<std::size_t>(column) * 2;
      if (at + 2 > hex.size()) return kDefaultAttribute;
      unsigned value = 0;
      for (std::size_t k = at; k < at + 2; ++k) {
        const char d = hex[k];
        int digit = -1;
        if (d >= '0' && d <= '9') digit = d - '0';
        if (d >= 'a' && d <= 'f') digit = d - 'a' + 10;
        if (d >= 'A' && d <= 'F') digit = d - 'A' + 10;
        if (digit < 0) return kDefaultAttribute;
        value = value * 16 + static_cast<unsigned>(digit);
      }
      return value;
    };
    // The row's cells up to the last glyph or colour: blanks in light grey on black after it
    // are what the screen's own black shows (the <pre> is 80 x 25 cells whatever it holds).
    int used = static_cast<int>(glyphs.size());
    for (int column = kScreenColumns; column > used; --column) {
      if (attribute(column - 1) != kDefaultAttribute) used = column;
    }
    glyphs.resize(static_cast<std::size_t>(used), " ");
    // Runs of one attribute: a span each, none for the default colours.
    for (int column = 0; column < used;) {
      const unsigned a = attribute(column);
      std::string run;
      int end = column;
      for (; end < used && attribute(end) == a; ++end) {
        run += HtmlText(glyphs[static_cast<std::size_t>(end)]);
      }
      if (a == kDefaultAttribute) {
        out += run;
      } else {
        out += "<span class=\"f" + std::to_string(a & 0x0F) + " b" +
               std::to_string((a >> 4) & 0x07) + ((a & 0x80) != 0 ? " k" : "") + "\">" + run +
               "</span>";
      }
      column = end;
    }
    if (row + 1 < kScreenRows) out += "\n";
  }
  return out + "</pre>";
}

HtmlReport::HtmlReport(std::string source) : source_(std::move(source)) {}

bool HtmlReport::Add(const Json& line) {
  const std::optional<std::string> path = LinePath(line);
  const std::string outcome = StringOf(Member(line, "outcome"));
  if (!path || outcome.empty()) {
    ++left_out_;
    return false;
  }
  Row row;
  row.path = *path;
  row.name = NameText(*path);
  row.outcome = outcome;
  row.format = StringOf(Member(line, "format"));
  row.size = UnsignedOf(Member(line, "size"));
  row.error = StringOf(Member(line, "error"));
  std::vector<std::string> found_in;
  if (const Json* findings = Member(line, "findings"); findings && findings->is_array()) {
    for (const Json& f : *findings) {
      if (!f.is_object()) continue;
      AddOnce(row.viruses, StringOf(Member(f, "virus")));
      AddOnce(found_in, StringOf(Member(f, "record")));
    }
  }
  // The record scan's viruses count as the programs' do (its names are theirs); without a record
  // scan, the records are those of the programs' findings.
  if (const Json* records = Member(line, "records");
      records && records->is_array() && !records->empty()) {
    row.records = RecordsCell(*records);
    for (const Json& r : *records) {
      for (const std::string& v : FoundIn(r).viruses) AddOnce(row.viruses, v);
    }
  } else {
    for (const std::string& record : found_in) {
      row.records += RecordChip(record, true, false, "found by the programs");
    }
  }
  if (const Json* boot = Member(line, "boot_code")) {
    row.boot = boot->is_string() ? boot->get<std::string>() : StringOf(Member(*boot, "name"));
  } else if (const Json* records = Member(line, "records"); records && records->is_array()) {
    // The image's boot program is its first record's (a diskette's boot sector, a disk's
    // partition record).
    for (const Json& r : *records) {
      row.boot = BootCodeText(r);
      if (!row.boot.empty()) break;
    }
  }
  row.md5 = StringOf(Member(line, "md5"));
  row.sha256 = StringOf(Member(line, "sha256"));
  any_boot_ = any_boot_ || !row.boot.empty();
  any_md5_ = any_md5_ || !row.md5.empty();
  any_sha256_ = any_sha256_ || !row.sha256.empty();

  ++by_outcome_[row.outcome];
  for (const std::string& v : row.viruses) ++by_virus_[v];
  if (!row.boot.empty()) ++by_boot_[row.boot];
  ++by_folder_[NameText(FolderOf(*path))][row.outcome];
  ++by_format_[row.format.empty() ? "none" : row.format][row.outcome];
  if (row.outcome == "infected" || !row.viruses.empty()) row.details = Details(line);
  rows_.push_back(std::move(row));
  return true;
}

std::string HtmlReport::Totals() const {
  const auto count_table = [](const std::string& caption, const std::string& what,
                              const std::vector<std::pair<std::string, std::size_t>>& counts,
                              std::size_t whole, bool outcomes) {
    std::string out = "<table class=\"count\"><caption>" + HtmlText(caption) +
                      "</caption><thead><tr><th>" + HtmlText(what) +
                      "</th><th>Images</th><th>Share</th></tr></thead><tbody>";
    for (const auto& [label, n] : counts) {
      out += outcomes ? "<tr class=\"o-" + HtmlText(label) + "\">" : std::string("<tr>");
      out += "<td>" + HtmlText(label) + "</td><td class=\"n\">" + Count(n) +
             "</td><td class=\"n\">" + Share(n, whole) + "</td></tr>";
    }
    return out + "</tbody></table>";
  };
  std::vector<std::pair<std::string, std::size_t>> outcomes(by_outcome_.begin(), by_outcome_.end());
  std::stable_sort(outcomes.begin(), outcomes.end(),
                   [](const auto& a, const auto& b) { return Rank(a.first) < Rank(b.first); });
  // Viruses and boot programs: the most common first.
  const auto by_count = [](const std::map<std::string, std::size_t>& map) {
    std::vector<std::pair<std::string, std::size_t>> list(map.begin(), map.end());
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    return list;
  };
  std::string out = "<section class=\"totals\">";
  out += count_table("By outcome", "Outcome", outcomes, rows_.size(), true);
  if (by_virus_.empty()) {
    out += "<p class=\"none\">No virus was found.</p>";
  } else {
    out += count_table("By virus", "Virus", by_count(by_virus_), rows_.size(), false);
  }
  if (any_boot_) {
    out += count_table("By boot program", "Boot program", by_count(by_boot_), rows_.size(), false);
  }
  return out + "</section>";
}

std::string HtmlReport::Charts() const {
  const auto bars = [](const std::map<std::string, Counts>& groups, const std::string& key,
                       const std::string& suffix) {
    std::vector<Bar> list;
    for (const auto& [label, counts] : groups) {
      Bar bar;
      bar.label = label;
      bar.counts = counts;
      for (const auto& [outcome, n] : counts) bar.total += n;
      // A folder's images, its subfolders' too: the name and a slash, as the text filter takes it.
      bar.href = "#" + key + "=" + UrlPart(label + suffix);
      list.push_back(std::move(bar));
    }
    return list;
  };
  std::vector<Bar> folders = bars(by_folder_, "q", "/");
  std::vector<Bar> formats = bars(by_format_, "format", "");
  // The page's format filter has no entry for images of no format.
  for (Bar& b : formats) {
    if (b.label == "none") b.href.clear();
  }
  return "<section class=\"charts\"><h2>Findings by folder</h2>" +
         BarChart("Images by folder and outcome", "other folders", std::move(folders)) +
         "<h2>Findings by format</h2>" +
         BarChart("Images by format and outcome", "other formats", std::move(formats)) +
         "</section>";
}

void HtmlReport::Table(const Writer& write) const {
  std::vector<Column> columns = {{"image", "Image", false},     {"format", "Format", false},
                                 {"size", "Size", true},        {"outcome", "Outcome", true},
                                 {"viruses", "Viruses", false}, {"records", "Records", false}};
  if (any_boot_) columns.push_back({"boot", "Boot code", false});
  if (any_md5_) columns.push_back({"md5", "MD5", false});
  if (any_sha256_) columns.push_back({"sha256", "SHA-256", false});
  columns.push_back({"error", "Not checked because", false});

  std::string out = "<section><h2>Images</h2><div class=\"filters\">";
  out +=
      "<label>Find <input id=\"q\" type=\"search\" placeholder=\"name, folder, virus, boot "
      "code\" autocomplete=\"off\"></label>";
  out += "<label>Outcome <select id=\"outcome\"><option value=\"\">all</option>";
  for (const char* o : kOutcomes) {
    if (by_outcome_.count(o)) out += "<option>" + std::string(o) + "</option>";
  }
  for (const auto& [o, n] : by_outcome_) {
    if (Rank(o) == kOutcomes.size()) out += "<option>" + HtmlText(o) + "</option>";
  }
  out += "</select></label><label>Format <select id=\"format\"><option value=\"\">all</option>";
  for (const auto& [format, counts] : by_format_) {
    if (format != "none") out += "<option>" + HtmlText(format) + "</option>";
  }
  out += "</select></label><span><span id=\"shown\">" + Count(rows_.size()) + "</span> of " +
         Count(rows_.size()) + " images shown</span></div>";

  out += "<table id=\"images\" data-sort=\"outcome\"><thead><tr>";
  for (const Column& c : columns) {
    out += "<th data-key=\"" + std::string(c.key) + "\"" + (c.numeric ? " data-type=\"num\"" : "") +
           (std::string(c.key) == "outcome" ? " aria-sort=\"ascending\"" : " aria-sort=\"none\"") +
           "><button type=\"button\">" + c.heading + "</button></th>";
  }
  out += "</tr></thead>";
  write(out);

  // The worst first, then in name order.
  std::vector<const Row*> sorted;
  for (const Row& r : rows_) sorted.push_back(&r);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Row* a, const Row* b) {
    const std::size_t ra = Rank(a->outcome), rb = Rank(b->outcome);
    return ra != rb ? ra < rb : a->path < b->path;
  });
  for (const Row* row : sorted) {
    const Row& r = *row;
    out = "<tbody data-outcome=\"" + HtmlText(r.outcome) + "\" data-format=\"" +
          HtmlText(r.format) + "\"><tr>";
    for (const Column& c : columns) {
      const std::string key = c.key;
      if (key == "image") {
        const bool exact = r.name != r.path;
        out += "<td class=\"path\"" +
               (exact ? " title=\"bytes: " + Hex(r.path) + "\"" : std::string()) + ">" +
               HtmlText(r.name) + "</td>";
      } else if (key == "format") {
        out += "<td>" + HtmlText(r.format) + "</td>";
      } else if (key == "size") {
        out += "<td class=\"n\" data-v=\"" + (r.size ? std::to_string(*r.size) : "") + "\">" +
               (r.size ? Count(*r.size) : "") + "</td>";
      } else if (key == "outcome") {
        out += "<td class=\"outcome o-" + HtmlText(r.outcome) + "\" data-v=\"" +
               std::to_string(Rank(r.outcome)) + "\">" + HtmlText(r.outcome) + "</td>";
      } else if (key == "viruses") {
        std::vector<std::string> names;
        for (const std::string& v : r.viruses) names.push_back(HtmlText(v));
        out += "<td class=\"virus\">" + Join(names, "<br>") + "</td>";
      } else if (key == "records") {
        out += "<td>" + r.records + "</td>";
      } else if (key == "boot") {
        out += "<td>" + HtmlText(r.boot) + "</td>";
      } else if (key == "md5" || key == "sha256") {
        const std::string digest = HtmlText(key == "md5" ? r.md5 : r.sha256);
        out += "<td class=\"hash\" title=\"" + digest + "\">" + digest + "</td>";
      } else {
        out += "<td>" + HtmlText(r.error) + "</td>";
      }
    }
    out += "</tr>";
    if (!r.details.empty()) {
      out += "<tr class=\"more\"><td colspan=\"" + std::to_string(columns.size()) + "\">" +
             r.details + "</td></tr>";
    }
    out += "</tbody>";
    write(out);
  }
  write("</table></section>");
}

void HtmlReport::Page(const Writer& write) const {
  const std::size_t infected = by_outcome_.count("infected") ? by_outcome_.at("infected") : 0;
  // Only this page's own style and script run: nothing from the network, and no script that a
  // name in the report could carry, should its text ever reach the page unescaped.
  const std::string policy = "default-src 'none'; style-src " + HashSource(kStyle) +
                             "; script-src " + HashSource(kScript) +
                             "; base-uri 'none'; form-action 'none'";
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + policy + "\">";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  out += "<title>scan-archive: " + HtmlText(NameText(source_)) + "</title>";
  out += "<style>" + std::string(kStyle) + "</style></head><body>";
  out += "<h1>Archive report</h1><p class=\"lead\">" + Counted(rows_.size(), "image") + ", " +
         Count(infected) + " infected, from <code>" + HtmlText(NameText(source_)) + "</code>";
  if (left_out_ != 0) {
    out += "; " + Count(left_out_) + " lines that are no report lines are left out";
  }
  out += ".</p>";
  write(out + Totals() + Charts());
  Table(write);
  write("<script>" + std::string(kScript) + "</script></body></html>\n");
}

std::string HtmlReport::Page() const {
  std::string page;
  Page([&](std::string_view piece) { page += piece; });
  return page;
}

std::optional<std::string> HtmlOptionsProblem(const ArchiveOptions& options) {
  // --from without --html makes the other outputs (catalogues.h).
  if (options.html.empty()) return std::nullopt;
  std::vector<pc::host::NamedFile> inputs;
  if (!options.from.empty()) {
    if (!options.paths.empty() || options.resume) {
      return "--from makes the page of a report: it checks no PATH";
    }
    inputs.push_back({"--from", options.from});
  } else {
    struct stat st {};
    if (options.output.empty() || pc::host::NamesDescriptor(options.output) ||
        (::stat(options.output.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
      return "--html needs the report as a file (-o FILE): the page is made from it at the end";
    }
    inputs.push_back({"-o", options.output});
    if (!options.csv.empty()) inputs.push_back({"--csv", options.csv});
  }
  if (std::optional<pc::HostError> same =
          pc::host::CheckOutputs(inputs, {{"--html", options.html}})) {
    return same->text;
  }
  return std::nullopt;
}

int WriteHtmlReport(const std::string& report, const std::string& page) {
  std::ifstream in(report, std::ios::binary);
  if (!in) {
    Say("cannot read the report " + report + ": " + std::strerror(errno));
    return kExitUsage;
  }
  HtmlReport html(report);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) html.Add(Json::parse(line, nullptr, false));
  }
  if (in.bad()) {
    Say("cannot read the report " + report + ": " + std::strerror(errno));
    return kExitUsage;
  }
  if (html.left_out() != 0) {
    Say(report + ": " + std::to_string(html.left_out()) +
        " lines that are no report lines are left out of the page");
  }
  pc::host::OutputOptions options;
  options.exit_code = kExitUsage;
  pc::HostError error;
  std::unique_ptr<pc::host::OutputFile> file = pc::host::OutputFile::Create(page, error, options);
  std::optional<pc::HostError> failed;
  if (file == nullptr) failed = error;
  // Written in pieces of some MiB: the page of a large archive is never whole in memory.
  std::string pending;
  const auto flush = [&] {
    if (!failed) failed = file->Write(pending);
    pending.clear();
  };
  if (!failed) {
    html.Page([&](std::string_view piece) {
      pending += piece;
      if (pending.size() >= kWriteSize) flush();
    });
    flush();
  }
  if (!failed) failed = file->Commit();
  if (failed) {
    Say("cannot write " + failed->text);
    return kExitUsage;
  }
  return kExitClean;
}

}  // namespace scan
