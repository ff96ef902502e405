// The page builder over lines made by the report's own merge: hostile names in every field show
// as text, the totals count what the lines hold, optional fields show only when there, screens
// are 80 x 25 in their colours; and --html and --from over a real archive.
#include "scan-archive/html.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "scan-archive/merge.h"
#include "tests/scan_archive_html/scanned_archive.h"
#include "tests/support/images.h"

namespace scan {
namespace {

using testsupport::Quote;
using testsupport::ReadText;
using testsupport::TempDir;

Json Finding(const std::string& virus, const std::string& record = "boot") {
  return {{"virus", virus},
          {"record", record},
          {"bios_drive", 0},
          {"dos_letter", "A:"},
          {"lba", 0},
          {"chs", {{"cylinder", 0}, {"head", 0}, {"sector", 1}}},
          {"signature_offset", 200},
          {"address", nullptr},
          {"hidden", nullptr}};
}

// A program's report as the programs write it, with the members the merge and the page read.
ProgramRun ProgramRunOf(const std::string& program, const std::string& outcome,
                        const std::vector<Json>& findings = {},
                        const std::vector<std::string>& screen = {"",
                                                                  "Scanning Boot Record... OK"}) {
  ProgramRun run;
  run.program = program;
  run.drive = "A:";
  run.exit_code = 0;
  run.report = Json{{"schema", 1},
                    {"program", program},
                    {"outcome", outcome},
                    {"end", "program"},
                    {"drives", Json::array()},
                    {"findings", findings},
                    {"errors", Json::array()},
                    {"screen", screen}};
  return run;
}

Json Line(const std::string& path, const std::vector<ProgramRun>& runs) {
  ImageFacts facts;
  facts.path = path;
  facts.size = 368640;
  facts.medium = "diskette";
  facts.format = "raw";
  return MergeImage(facts, runs);
}

Json Clean(const std::string& path) {
  return Line(path, {ProgramRunOf("trawler", "clean"), ProgramRunOf("veldon", "clean"),
                     ProgramRunOf("defuser", "clean")});
}

Json Infected(const std::string& path, const std::string& virus) {
  return Line(path, {ProgramRunOf(
                         "trawler", "infected", {Finding(virus)},
                         {"", "Scanning Boot Record...", "  - " + virus + " found in boot sector"}),
                     ProgramRunOf("veldon", "clean"), ProgramRunOf("defuser", "clean")});
}

std::string PageOf(const std::vector<Json>& lines) {
  HtmlReport page("report.jsonl");
  for (const Json& line : lines) EXPECT_TRUE(page.Add(line)) << line.dump();
  return page.Page();
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(HtmlText, EscapesMarkupAndShowsControlCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b", "a &amp; b"},
      {"\"quoted\" 'single'", "&quot;quoted&quot; &#39;single&#39;"},
      {"new\nline", "new\xE2\x90\x8Aline"},  // ␊
      {std::string("nul\0end", 7),
       "nul\xE2\x90\x80"
       "end"},                                                                             // ␀
      {"del\x7F", "del\xE2\x90\xA1"},                                                      // ␡
      {"\xE2\x98\xBA \xE2\x94\x8C\xE2\x94\x80", "\xE2\x98\xBA \xE2\x94\x8C\xE2\x94\x80"},  // ☺ ┌─
  };
  for (const auto& [text, html] : cases) EXPECT_EQ(HtmlText(text), html) << text;
}

TEST(NameText, KeepsUtf8AndShowsOtherBytesInHex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"latin\xE9.img", "latin\\xE9.img"},
      {"caf\xC3\xA9.img", "caf\xC3\xA9.img"},
      {"cut\xC3", "cut\\xC3"},
      {"\x80lone", "\\x80lone"},
      {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
      {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
      {"smile\xF0\x9F\x98\x80", "smile\xF0\x9F\x98\x80"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(NameText(bytes), text) << bytes;
}

TEST(HtmlReport, HostileTextInEveryFieldShowsAsText) {
  const std::string script = "<script>alert(1)</script>";
  const std::string quote = "x\" onmouseover=\"alert(2)";
  const std::string img = "<img src=x onerror=alert(3)>";

  ImageFacts facts;
  facts.path = "archive/" + script + "/" + quote + ".img";
  facts.size = 368640;
  facts.medium = "diskette";
  facts.format = quote;
  facts.notes = {img};
  Json hostile = MergeImage(
      facts, {ProgramRunOf(quote, "infected", {Finding(img, quote)}, {script, "</pre>" + img})});
  hostile["boot_code"] = {{"name", script}};
  hostile["md5"] = quote;
  hostile["sha256"] = img;
  hostile["behaviour"] = {{script, {img, {{"k", quote}}}}};
  hostile["records"] = {{{"kind", img}, {"lba", 0}, {"checked", true}, {"findings", {script}}}};
  Json odd_outcome = Clean("archive/odd.img");
  odd_outcome["outcome"] = quote;
  const std::string latin = std::string("archive/latin\xE9") + ".img";
  const Json non_utf8 = Clean(latin);
  ASSERT_TRUE(non_utf8.contains("path_hex"));

  const std::string page = PageOf({hostile, odd_outcome, non_utf8, Clean("archive/new\nline.img")});
  html_test::ExpectOnlyOwnMarkup(page);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(3)&gt;"), std::string::npos);
  EXPECT_NE(page.find("x&quot; onmouseover=&quot;alert(2)"), std::string::npos);
  // The folder's bar links to the table filtered to it, the name percent-encoded.
  EXPECT_NE(page.find("href=\"#q=archive%2F%3Cscript%3Ealert%281%29%3C%2Fscript%3E%2F\""),
            std::string::npos);
  EXPECT_NE(page.find("archive/new\xE2\x90\x8Aline.img"), std::string::npos);
  EXPECT_NE(page.find("title=\"bytes: " + Hex(latin) + "\">archive/latin\\xE9.img</td>"),
            std::string::npos);
}

TEST(HtmlReport, TotalsCountImagesByOutcomeVirusAndBootProgram) {
  std::vector<Json> lines = {
      Infected("a/stoned1.img", "Stoned Virus"),
      Infected("a/stoned2.img", "Stoned Virus"),
      Line("b/both.img", {ProgramRunOf("trawler", "infected", {Finding("Stoned Virus")}),
                          ProgramRunOf("veldon", "infected", {Finding("Den Zuk Virus")}),
                          ProgramRunOf("defuser", "clean")}),
      LostImage("b/lost.img", 1000, "the check of this image did not end"),
      Line("b/unread.img", {ProgramRunOf("trawler", "not-checked")}),
      Clean("a/c1.img"),
      Clean("a/c2.img"),
      Clean("a/c3.img"),
      Clean("a/c4.img")};
  for (const std::size_t i : {0, 1, 5}) lines[i]["boot_code"] = {{"name", "MS-DOS 5.0"}};
  lines[2]["boot_code"] = {{"name", "SYSLINUX"}};
  ASSERT_EQ(lines[3]["outcome"], "error");
  ASSERT_EQ(lines[4]["outcome"], "not-checked");
  const std::string page = PageOf(lines);
  html_test::ExpectOnlyOwnMarkup(page);

  for (const std::string row : {
           "<tr class=\"o-infected\"><td>infected</td><td class=\"n\">3</td><td "
           "class=\"n\">33.3%</td></tr>",
           "<tr class=\"o-error\"><td>error</td><td class=\"n\">1</td><td "
           "class=\"n\">11.1%</td></tr>",
           "<tr class=\"o-not-checked\"><td>not-checked</td><td class=\"n\">1</td>",
           "<tr class=\"o-clean\"><td>clean</td><td class=\"n\">4</td><td "
           "class=\"n\">44.4%</td></tr>",
           "<tr><td>Stoned Virus</td><td class=\"n\">3</td>",
           "<tr><td>Den Zuk Virus</td><td class=\"n\">1</td>", "<caption>By boot program</caption>",
           "<tr><td>MS-DOS 5.0</td><td class=\"n\">3</td>",
           "<tr><td>SYSLINUX</td><td class=\"n\">1</td>",
           "9 images, 3 infected, from <code>report.jsonl</code>",
           // The charts: folder a holds 2 infected of 6, b 1 of 3.
           ">2 of 6 infected (33.3%)</text>", ">1 of 3 infected (33.3%)</text>",
           ">3 of 8 infected (37.5%)</text>",  // raw
           ">0 of 1 infected (0.0%)</text>",   // no format: the image that was lost
       }) {
    EXPECT_EQ(Occurrences(page, row), 1u) << row;
  }
  // The table: the worst first, then in name order; each infected image with its details.
  std::vector<std::string> order;
  const std::regex body("<tbody data-outcome=\"([^\"]*)\"[^>]*><tr><td class=\"path\">([^<]*)<");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), body); it != std::sregex_iterator();
       ++it) {
    order.push_back((*it)[1].str() + " " + (*it)[2].str());
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "infected a/stoned1.img", "infected a/stoned2.img", "infected b/both.img",
                       "error b/lost.img", "not-checked b/unread.img", "clean a/c1.img",
                       "clean a/c2.img", "clean a/c3.img", "clean a/c4.img"}));
  EXPECT_EQ(Occurrences(page, "<details>"), 3u);
  EXPECT_EQ(Occurrences(page, "<pre class=\"screen\">\n\nScanning Boot Record"), 9u);
  EXPECT_NE(page.find("  - Stoned Virus found in boot sector"), std::string::npos);
}

TEST(HtmlReport, OptionalFieldsShowOnlyWhenPresent) {
  struct Case {
    const char* member;
    Json value;
    std::vector<std::string> shown;
  };
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  const std::string sha256 = md5 + md5;
  const std::vector<Case> cases = {
      {"boot_code",
       {{"name", "MS-DOS 5.0"}},
       {"<th data-key=\"boot\"", "<caption>By boot program</caption>", "<td>MS-DOS 5.0</td>"}},
      {"md5",
       md5,
       {"<th data-key=\"md5\"", "<td class=\"hash\" title=\"" + md5 + "\">" + md5 + "</td>"}},
      {"sha256",
       sha256,
       {"<th data-key=\"sha256\"",
        "<td class=\"hash\" title=\"" + sha256 + "\">" + sha256 + "</td>"}},
      // The record scan's records, as the merge writes them: a virus that no program saw (in a
      // partition DOS gives no letter) counts among the image's viruses.
      {"records",
       {{{"bios_drive", 128},
         {"lba", 0},
         {"kind", "partition-record"},
         {"partition", nullptr},
         {"checked", true},
         {"why_not", nullptr},
         {"findings", Json::array()}},
        {{"bios_drive", 128},
         {"lba", 36864},
         {"kind", "boot-record"},
         {"partition", {{"index", 3}, {"type", 11}}},
         {"checked", false},
         {"why_not", "the sector could not be read"},
         {"findings", Json::array()}},
        {{"bios_drive", 128},
         {"lba", 63},
         {"kind", "boot-record"},
         {"partition", {{"index", 1}, {"type", 6}}},
         {"checked", true},
         {"why_not", nullptr},
         {"findings",
          {{{"virus", "Den Zuk Virus"},
            {"recogniser", "trawler"},
            {"signature_offset", 200},
            {"hidden_lba", 11}}}}}},
       {"<h4>Records</h4>",
        "<span class=\"rec\" title=\"1 record, checked\">partition-record</span>",
        "<span class=\"rec found unchecked\" title=\"2 records: 1 with a virus (Den Zuk Virus), 1 "
        "not checked\">boot-record \xC3\x97"
        "2</span>",
        "<td>boot-record</td><td>80h</td><td>36864</td><td>3, type 0Bh</td><td>no: the sector "
        "could not be read</td><td></td>",
        "<td>boot-record</td><td>80h</td><td>63</td><td>1, type 06h</td><td>yes</td><td><b>Den "
        "Zuk Virus (trawler, at byte 200, its hidden block at sector 11)</b></td>",
        "1 other record checked, nothing found in it.",
        "<td class=\"virus\">Stoned Virus<br>Den Zuk Virus</td>",
        "<tr><td>Den Zuk Virus</td><td class=\"n\">1</td>"}},
      // Each record's boot program beside it, and the image's as its first record names it.
      {"records",
       {{{"bios_drive", 0},
         {"lba", 0},
         {"kind", "boot-record"},
         {"partition", nullptr},
         {"checked", true},
         {"why_not", nullptr},
         {"findings", {{{"virus", "Stoned Virus"}, {"recogniser", "trawler"}}}},
         {"boot_code",
          {{"sha256", sha256}, {"name", nullptr}, {"kind", "unknown"}, {"family", "x"}}}},
        {{"bios_drive", 0},
         {"lba", 1},
         {"kind", "hidden-block"},
         {"partition", nullptr},
         {"checked", true},
         {"why_not", nullptr},
         {"findings", {{{"virus", "Stoned Virus"}}}},
         {"boot_code", {{"name", "MS-DOS 5.0"}, {"kind", "known"}}}}},
       {"<th>Boot code</th>", "<td><b>Stoned Virus (trawler)</b></td><td>unknown</td>",
        "<td><b>Stoned Virus</b></td><td>MS-DOS 5.0</td>", "<th data-key=\"boot\"",
        "<caption>By boot program</caption>", "<tr><td>unknown</td><td class=\"n\">1</td>"}},
      {"behaviour",
       {{"resident", true}, {"hooks", {"int 13h"}}},
       {"<h4>Behaviour</h4>", "<dt>hooks</dt><dd><ul><li>int 13h</li></ul></dd>",
        "<dt>resident</dt><dd>true</dd>"}},
  };
  const Json base = Infected("a/stoned.img", "Stoned Virus");
  const std::string without = PageOf({base, LostImage("a/lost.img", std::nullopt, "gone")});
  // Records come from the findings when the line has none of its own.
  EXPECT_NE(without.find("<span class=\"rec found\" title=\"found by the programs\">boot</span>"),
            std::string::npos);
  for (const Case& c : cases) {
    Json line = base;
    line[c.member] = c.value;
    const std::string with = PageOf({line, LostImage("a/lost.img", std::nullopt, "gone")});
    html_test::ExpectOnlyOwnMarkup(with);
    for (const std::string& part : c.shown) {
      EXPECT_EQ(without.find(part), std::string::npos) << c.member << ": " << part;
      EXPECT_NE(with.find(part), std::string::npos) << c.member << ": " << part;
    }
  }
}

TEST(HtmlReport, LinesThatAreNoReportLinesAreCountedAndLeftOut) {
  HtmlReport page("r.jsonl");
  EXPECT_TRUE(page.Add(Json{{"path", "bare.img"}, {"outcome", "clean"}}));
  for (const Json& line : {Json::parse("{", nullptr, false), Json::array(), Json::object(),
                           Json{{"path", "no-outcome.img"}}, Json{{"outcome", "clean"}},
                           Json{{"path_hex", "zz"}, {"outcome", "clean"}}}) {
    EXPECT_FALSE(page.Add(line)) << line.dump();
  }
  EXPECT_EQ(page.images(), 1u);
  EXPECT_EQ(page.left_out(), 6u);
  const std::string html = page.Page();
  html_test::ExpectOnlyOwnMarkup(html);
  EXPECT_NE(html.find("6 lines that are no report lines are left out"), std::string::npos);
  EXPECT_NE(html.find("<td class=\"path\">bare.img</td>"), std::string::npos);
  EXPECT_NE(html.find("No virus was found."), std::string::npos);
}

// The glyphs of each row of a screen, the markup taken out (and the line break that the parser
// drops after <pre>).
std::vector<std::vector<std::string>> ScreenCells(const std::string& html) {
  std::string text = std::regex_replace(html, std::regex("<[^>]*>"), "");
  if (html.rfind("<pre", 0) == 0 && !text.empty() && text[0] == '\n') text.erase(0, 1);
  for (const auto& [entity, ch] :
       {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    text = std::regex_replace(text, std::regex(entity), ch);
  }
  std::vector<std::vector<std::string>> rows(1);
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (text[i] == '\n') {
      rows.emplace_back();
    } else {
      rows.back().push_back(text.substr(i, n));
    }
    i += n;
  }
  return rows;
}

TEST(ScreenHtml, IsTwentyFiveRowsOfAtMostEightyCellsInTheirColours) {
  const std::string box = "\xE2\x94\x8C\xE2\x94\x80\xE2\x94\x90";  // ┌─┐
  std::string long_row, bar, grey;
  for (int i = 0; i < 90; ++i) long_row += "\xE2\x96\x88";  // █ x 90
  for (int i = 0; i < 80; ++i) bar += "70";                 // black on light grey
  for (int i = 0; i < 78; ++i) grey += "07";                // light grey on black
  struct Case {
    const char* what;
    Json rows;
    Json attributes;
    std::vector<std::string> markup;  // all of them in the screen
    bool spans;
    // Cells of the first row: its glyphs, and the blanks up to its last cell of colour.
    std::size_t first_row_cells;
  };
  const std::vector<Case> cases = {
      {"no attributes: light grey on black",
       {box, "A<B>&"},
       Json(),
       {"\xE2\x94\x8C", "A&lt;B&gt;&amp;"},
       false,
       3},
      {"yellow on blue, then light grey on black",
       {"AB"},
       {"1E1E" + grey},
       {"<span class=\"f14 b1\">AB</span>"},
       true,
       2},
      {"a bar of black on light grey across the row",
       {"MENU"},
       {bar},
       {"<span class=\"f0 b7\">MENU" + std::string(76, ' ') + "</span>"},
       true,
       80},
      {"blinking white", {"!"}, {"8F"}, {"<span class=\"f15 b0 k\">!</span>"}, true, 1},
      {"attribute digits that are no hex", {"x"}, {"zz"}, {"x"}, false, 1},
      {"rows past 80 cells and 25 rows are cut",
       Json(std::vector<std::string>(30, long_row)),
       Json(),
       {},
       false,
       80},
      {"no rows", Json::array(), Json(), {}, false, 0},
  };
  for (const Case& c : cases) {
    const std::string html = ScreenHtml(c.rows, c.attributes);
    ASSERT_EQ(html.rfind("<pre class=\"screen\">\n", 0), 0u) << c.what;
    EXPECT_EQ(html.find("<span") != std::string::npos, c.spans) << c.what << ": " << html;
    for (const std::string& part : c.markup) {
      EXPECT_NE(html.find(part), std::string::npos) << c.what << ": " << part;
    }
    const auto rows = ScreenCells(html);
    ASSERT_EQ(rows.size(), 25u) << c.what;
    EXPECT_EQ(rows[0].size(), c.first_row_cells) << c.what;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_LE(rows[r].size(), 80u) << c.what << ", row " << r;
      // The row as given, cut at 80 glyphs; past it only blanks.
      const std::string given =
          c.rows.is_array() && r < c.rows.size() ? c.rows[r].get<std::string>() : "";
      const auto given_cells = ScreenCells(HtmlText(given)).front();
      for (std::size_t k = 0; k < rows[r].size(); ++k) {
        const std::string expected = k < given_cells.size() ? given_cells[k] : " ";
        EXPECT_EQ(rows[r][k], expected) << c.what << ", row " << r << ", column " << k;
      }
      EXPECT_EQ(rows[r].size(), std::min<std::size_t>(80, std::max(given_cells.size(),
                                                                   r == 0 ? c.first_row_cells : 0)))
          << c.what << ", row " << r;
    }
  }
}

// scan-archive --html over a real archive, and --from its report.
class HtmlCommand : public ::testing::Test {
 protected:
  testsupport::CommandResult Scan(const std::string& options) {
    return testsupport::Run("cd " + Quote(dir.path().string()) + " && " +
                            Quote(testsupport::ProgramPath("scan-archive")) + " " + options +
                            " 2>&1");
  }
  TempDir dir;
};

TEST_F(HtmlCommand, ARunWritesThePageThatItsReportGivesToo) {
  html_test::MakeArchive(dir);
  const auto run = Scan("-o report.jsonl --html page.html archive");
  EXPECT_EQ(run.exit_code, 1) << run.output;
  const std::string page = ReadText(dir.File("page.html"));
  ASSERT_FALSE(page.empty()) << run.output;
  html_test::ExpectOnlyOwnMarkup(page);
  EXPECT_EQ(html_test::ReadLines(dir.File("report.jsonl")).size(), 5u);
  EXPECT_EQ(Occurrences(page, "<tbody "), 5u);
  for (const std::string part :
       {"5 images, 2 infected, from <code>report.jsonl</code>",
        "  - Stoned Virus found in boot sector", "<tr><td>Den Zuk Virus</td><td class=\"n\">1</td>",
        "<td class=\"path\">archive/junk.img</td>", "Tavik"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }

  const auto from = Scan("--html again.html --from report.jsonl");
  EXPECT_EQ(from.exit_code, 0) << from.output;
  EXPECT_EQ(from.output, "");
  EXPECT_EQ(ReadText(dir.File("again.html")), page);
}

TEST_F(HtmlCommand, OptionsThatCannotMakeAPageAreRefused) {
  std::filesystem::create_directories(dir.File("archive"));
  std::ofstream(dir.File("report.jsonl")) << Clean("archive/a.img").dump() << "\n"
                                          << "not json\n";
  struct Case {
    std::string options;
    int exit_code;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"--from report.jsonl", 3, "--from needs an output to make"},
      {"--html page.html archive", 3, "--html needs the report as a file (-o FILE)"},
      {"-o /dev/null --html page.html archive", 3, "--html needs the report as a file (-o FILE)"},
      {"--html page.html --from report.jsonl archive", 3, "--from makes the page of a report"},
      {"--html report.jsonl --from report.jsonl", 3, "--html report.jsonl is the file of --from"},
      {"-o r2.jsonl --html r2.jsonl archive", 3, "--html r2.jsonl is the file of -o r2.jsonl"},
      {"--html page.html --from missing.jsonl", 3, "cannot read the report missing.jsonl"},
      {"--html archive --from report.jsonl", 3, "cannot write archive"},
      {"--html page.html --from report.jsonl", 0,
       "report.jsonl: 1 lines that are no report lines are left out of the page"},
  };
  for (const Case& c : cases) {
    const auto result = Scan(c.options);
    EXPECT_EQ(result.exit_code, c.exit_code) << c.options << ": " << result.output;
    EXPECT_NE(result.output.find(c.said), std::string::npos) << c.options << ": " << result.output;
  }
  EXPECT_NE(ReadText(dir.File("page.html")).find("<td class=\"path\">archive/a.img</td>"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.File("r2.jsonl")));
}

}  // namespace
}  // namespace scan
