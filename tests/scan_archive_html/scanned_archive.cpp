// A small archive of real images, checked by scan-archive with the real programs.
#include "tests/scan_archive_html/scanned_archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "tests/trawler/trawler_test_util.h"

namespace scan::html_test {

std::string MakeArchive(const testsupport::TempDir& dir) {
  using trawler::testing::kPlantOffset;
  using trawler::testing::Plant;
  using trawler::testing::SignatureBytes;
  const std::string archive = dir.File("archive");
  std::filesystem::create_directories(archive);
  const std::string clean = testsupport::MakeDiskette(dir, "archive/clean.img", 360);
  // Records 12 and 1 of trawler's table: the Stoned and Den Zuk viruses.
  for (const auto& [name, record] : {std::pair{"stoned.img", 12}, {"denzuk.img", 1}}) {
    const std::string infected = archive + "/" + name;
    std::filesystem::copy_file(clean, infected);
    Plant(infected, 0, kPlantOffset, SignatureBytes(record));
  }
  testsupport::MakeFixedDisk(dir, "archive/disk.img", 16);
  std::ofstream(archive + "/junk.img", std::ios::binary) << std::string(1000, 'j');
  return archive;
}

testsupport::CommandResult ScanArchive(const std::string& options, const std::string& archive) {
  return testsupport::Run(testsupport::Quote(testsupport::ProgramPath("scan-archive")) + " " +
                          options + " " + testsupport::Quote(archive) + " 2>&1");
}

std::vector<Json> ReadLines(const std::string& report) {
  std::vector<Json> lines;
  std::istringstream in(testsupport::ReadText(report));
  for (std::string line; std::getline(in, line);) {
    lines.push_back(Json::parse(line, nullptr, false));
    EXPECT_FALSE(lines.back().is_discarded()) << line;
  }
  return lines;
}

void ExpectOnlyOwnMarkup(const std::string& page) {
  static const std::set<std::string> kOwn = {
      "!DOCTYPE", "html",   "head",    "meta",    "title",   "style",      "body",    "h1",
      "h2",       "h4",     "p",       "code",    "section", "table",      "caption", "thead",
      "tbody",    "tr",     "th",      "td",      "span",    "b",          "br",      "svg",
      "rect",     "text",   "a",       "g",       "div",     "label",      "input",   "select",
      "option",   "button", "details", "summary", "figure",  "figcaption", "pre",     "dl",
      "dt",       "dd",     "ul",      "li",      "script"};
  // Escaped text never holds '<', '>' or '"', so each tag and each quoted value is exactly one
  // match; the page's own style and script are the places where '<' and '>' stand for
  // themselves, and each is there once.
  std::string markup = page;
  for (const std::string element : {"style", "script"}) {
    const std::size_t start = markup.find("<" + element + ">");
    const std::size_t end = markup.find("</" + element + ">", start);
    ASSERT_NE(start, std::string::npos) << element;
    ASSERT_NE(end, std::string::npos) << element;
    EXPECT_EQ(markup.find("<" + element, start + 1), std::string::npos) << "a second " << element;
    markup.erase(start + element.size() + 2, end - (start + element.size() + 2));
  }
  const std::regex tag(R"(<(/?)([!A-Za-z0-9]+)([^<>]*)>)");
  const std::regex attribute(R"re(\s([^\s="]+)(="[^"]*")?)re");
  std::size_t tags = 0;
  for (auto it = std::sregex_iterator(markup.begin(), markup.end(), tag);
       it != std::sregex_iterator(); ++it) {
    ++tags;
    const std::string name = (*it)[2];
    EXPECT_TRUE(kOwn.count(name)) << "an element of no page's own: " << it->str();
    const std::string attributes = (*it)[3];
    for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute);
         a != std::sregex_iterator(); ++a) {
      const std::string key = (*a)[1];
      EXPECT_NE(key.rfind("on", 0), 0u) << "an attribute that runs a script: " << it->str();
    }
  }
  // What is left outside the tags is text: no '<' or '>' of its own.
  const std::string text = std::regex_replace(markup, tag, "");
  EXPECT_EQ(text.find_first_of("<>"), std::string::npos)
      << "markup that is no tag: " << text.substr(text.find_first_of("<>"), 80);
  EXPECT_GT(tags, 20u);
}

}  // namespace scan::html_test
