// The page of 1,000 images in a real browser (Debian's chromium, headless): no console message
// (an error of the script, or anything the page's policy refuses, would be one), the charts and
// the table in the DOM, sorting and filtering run from the page's address, and a screenshot.
// The lines are those of a small real archive checked by the real programs, each given again
// under the names of a larger archive, some with the fields that a later scanner adds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "scan-archive/merge.h"
#include "tests/scan_archive_html/scanned_archive.h"
#include "tests/support/images.h"

namespace scan {
namespace {

namespace fs = std::filesystem;
using testsupport::Quote;
using testsupport::ReadText;
using testsupport::TempDir;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr std::size_t kImages = 1000;

const Json& Template(const std::vector<Json>& real, const std::string& name) {
  for (const Json& line : real) {
    const std::string path = line["path"];
    if (path.size() > name.size() && path.substr(path.size() - name.size() - 1) == "/" + name) {
      return line;
    }
  }
  ADD_FAILURE() << "no line for " << name;
  static const Json kNone;
  return kNone;
}

// Every string in `value` with `from` given as `to` (a virus's name in its findings and screens).
void Rename(Json& value, const std::string& from, const std::string& to) {
  if (value.is_string()) {
    std::string text = value;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
    value = text;
  } else if (value.is_structured()) {
    for (Json& member : value) Rename(member, from, to);
  }
}

// Hexadecimal digits that differ from image to image, as digests do.
std::string Digits(std::uint64_t seed, std::size_t count) {
  std::string out;
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < count) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    char hex[20];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(x));
    out += hex;
  }
  return out.substr(0, count);
}

struct Archive {
  std::vector<Json> lines;
  std::size_t infected = 0;
};

// Names that a page must show as text: markup, a script, quotes, a newline, a byte of Latin-1.
const std::vector<std::string> kOddNames = {
    "archive/odd names/<script>document.title='PWNED'</script>.img",
    "archive/odd names/\"><img src=x onerror=document.title='PWNED'>.img",
    "archive/odd names/new\nline.img",
    "archive/odd names/latin\xE9.img",
    "archive/odd names/quote's & ampersand.img",
};

Archive ThousandImages(const std::vector<Json>& real) {
  const Json& clean = Template(real, "clean.img");
  const Json& stoned = Template(real, "stoned.img");
  const Json& denzuk = Template(real, "denzuk.img");
  const Json& disk = Template(real, "disk.img");
  const Json& junk = Template(real, "junk.img");
  // Viruses of trawler's table in place of the Stoned virus, as an archive holds several.
  const std::vector<std::string> viruses = {"Stoned Virus", "Ping Pong Virus - Ver B",
                                            "Pakistani Brain Virus", "Yale/Alameda Virus"};
  const std::vector<std::string> boots = {"MS-DOS 3.30", "MS-DOS 5.0", "PC DOS 3.30", "DR DOS 6.0",
                                          "SYSLINUX 4.04"};
  Archive archive;
  for (std::size_t i = 0; i < kImages; ++i) {
    Json line;
    if (i % 13 == 4) {
      line = i % 2 == 1 ? denzuk : stoned;
      Rename(line, "Stoned Virus", viruses[(i / 26) % viruses.size()]);
      ++archive.infected;
    } else if (i % 47 == 9) {
      line = junk;
    } else if (i % 9 == 2) {
      line = disk;
    } else {
      line = clean;
      if (i % 7 == 0) line["format"] = "imd";
      if (i % 11 == 0) line["format"] = "teledisk";
    }
    char name[64];
    std::snprintf(name, sizeof name, "archive/box-%02zu/disk-%04zu.img", i / 40, i);
    std::string path = name;
    // Some odd names among them, one of them infected (108).
    for (std::size_t k = 0; k < kOddNames.size(); ++k) {
      if (i == 108 + 100 * k) path = kOddNames[k];
    }
    line["path"] = PathText(path);
    line.erase("path_hex");
    if (!IsUtf8(path)) line["path_hex"] = Hex(path);
    // Half of them as a scanner that hashes images and names boot programs writes them (the record
    // scan's records are the real ones).
    if (i % 2 == 0 && line["format"].is_string()) {
      line["md5"] = Digits(i, 32);
      line["sha256"] = Digits(i + kImages, 64);
      line["boot_code"] = {{"name", boots[i % boots.size()]}};
      if (!line["findings"].empty()) {
        line["behaviour"] = {{"resident", true},
                             {"memory_kb", 2},
                             {"hooks", {"int 13h"}},
                             {"original_boot_record", {{"lba", 11}}}};
      }
    }
    archive.lines.push_back(std::move(line));
  }
  return archive;
}

struct Browsed {
  int exit_code = -1;
  std::string dom;  // --dump-dom
  std::vector<std::string> console;
  std::string log;
};

// One tbody of the dumped table: shown or hidden, and the cells the views sort by.
struct Shown {
  bool hidden;
  std::string outcome;
  std::string format;
  std::string name;  // the path cell's text, as the browser gives it
  long long size;    // -1: none
};

class BrowserPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) {
      GTEST_SKIP() << kChromium << " is not installed (Debian package chromium, "
                   << "scripts/install-deps.sh): the page is not loaded in a browser";
    }
    const std::string folder = html_test::MakeArchive(dir);
    const auto scan = html_test::ScanArchive("-o " + Quote(dir.File("real.jsonl")), folder);
    ASSERT_EQ(scan.exit_code, 1) << scan.output;
    archive = ThousandImages(html_test::ReadLines(dir.File("real.jsonl")));
    ASSERT_EQ(archive.lines.size(), kImages);
    std::ofstream report(dir.File("report.jsonl"), std::ios::binary);
    for (const Json& line : archive.lines) {
      report << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    }
    report.close();
    page = dir.File("page.html");
    // From the report's folder, as an archivist makes it: the page names report.jsonl.
    const auto made = testsupport::Run("cd " + Quote(dir.path().string()) + " && " +
                                       Quote(testsupport::ProgramPath("scan-archive")) +
                                       " --html page.html --from report.jsonl 2>&1");
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  // `url` in headless chromium, with a HOME of its own; `mode` is --dump-dom or --screenshot=.
  Browsed Browse(const std::string& url, const std::string& mode) {
    const std::string home = dir.File("home");
    fs::create_directories(home);
    const std::string out = dir.File("browser.out"), err = dir.File("browser.err");
    const auto run =
        testsupport::Run("( HOME=" + Quote(home) + " timeout 120 " + kChromium +
                         " --headless=new --no-sandbox --disable-gpu --enable-logging=stderr --v=0"
                         " --window-size=1280,2000 " +
                         mode + " " + Quote(url) + " >" + Quote(out) + " 2>" + Quote(err) + " )");
    Browsed b;
    b.exit_code = run.exit_code;
    b.dom = ReadText(out);
    b.log = ReadText(err);
    std::istringstream lines(b.log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(":CONSOLE") != std::string::npos) b.console.push_back(line);
    }
    return b;
  }

  static std::string Url(const std::string& file, const std::string& fragment = "") {
    return "file://" + file + (fragment.empty() ? "" : "#" + fragment);
  }

  static std::vector<Shown> Bodies(const std::string& dom) {
    std::vector<Shown> bodies;
    const std::regex body(
        R"re(<tbody([^>]*)><tr><td class="path"[^>]*>([^<]*)</td><td>[^<]*</td><td class="n" data-v="(\d*)">)re");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), body); it != std::sregex_iterator();
         ++it) {
      const std::string attributes = (*it)[1];
      const auto attribute = [&](const std::string& key) {
        std::smatch m;
        const std::regex value(" " + key + "=\"([^\"]*)\"");
        return std::regex_search(attributes, m, value) ? m[1].str() : std::string();
      };
      const std::string size = (*it)[3];
      bodies.push_back({attributes.find(" hidden") != std::string::npos, attribute("data-outcome"),
                        attribute("data-format"), (*it)[2].str(),
                        size.empty() ? -1 : std::stoll(size)});
    }
    return bodies;
  }

  TempDir dir;
  Archive archive;
  std::string page;
};

TEST_F(BrowserPage, LoadsWithoutAConsoleMessageWithChartsTableAndScriptReady) {
  const Browsed b = Browse(Url(page), "--dump-dom");
  ASSERT_EQ(b.exit_code, 0) << b.log;
  EXPECT_TRUE(b.console.empty()) << b.console.front();
  EXPECT_NE(b.dom.find("<body data-ready=\"1\">"), std::string::npos)
      << "the script did not finish setting up its handlers";
  for (const auto& [part, count] : std::vector<std::pair<std::string, std::size_t>>{
           {"<svg class=\"chart\"", 2},
           {"<table id=\"images\"", 1},
           {"<tbody ", kImages},
           {"<details>", archive.infected},
           {"<pre class=\"screen\">", archive.infected * 3},
           // trawler's screen as it was left, its first row empty.
           {"<pre class=\"screen\">\nPartition &amp; Boot Virus Search Utility - Version 1.0",
            archive.infected},
           {"<script", 1},
           {"<img", 0},
           {"<title>scan-archive: ", 1}}) {
    std::size_t n = 0;
    for (std::size_t at = b.dom.find(part); at != std::string::npos;
         at = b.dom.find(part, at + 1)) {
      ++n;
    }
    EXPECT_EQ(n, count) << part;
  }
  // The odd names are text: the script in one never ran.
  EXPECT_EQ(b.dom.find("<title>PWNED"), std::string::npos);
  EXPECT_NE(b.dom.find("&lt;script&gt;document.title='PWNED'&lt;/script&gt;.img"),
            std::string::npos);
  EXPECT_NE(b.dom.find("archive/odd names/latin\\xE9.img"), std::string::npos);
  const auto bodies = Bodies(b.dom);
  ASSERT_EQ(bodies.size(), kImages);
  EXPECT_TRUE(std::none_of(bodies.begin(), bodies.end(), [](const Shown& s) { return s.hidden; }));
}

// The text of a dumped cell as the script compares it.
std::string Unescaped(std::string text) {
  for (const auto& [entity, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    text = std::regex_replace(text, std::regex(entity), ch);
  }
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST_F(BrowserPage, SortsAndFiltersAsItsAddressSays) {
  struct View {
    const char* fragment;
    std::function<bool(const Json&)> shown;
    std::function<bool(const Shown&, const Shown&)> in_order;  // of two neighbours shown
  };
  const auto path_has = [](const std::string& part) {
    return [part](const Json& line) {
      return line["path"].get<std::string>().find(part) != std::string::npos;
    };
  };
  const std::vector<View> views = {
      {"sort=size&desc=1&q=box-02%2F", path_has("box-02/"),
       [](const Shown& a, const Shown& b) { return a.size >= b.size; }},
      {"outcome=infected&sort=image&desc=1",
       [](const Json& line) { return line["outcome"] == "infected"; },
       [](const Shown& a, const Shown& b) { return Unescaped(a.name) >= Unescaped(b.name); }},
      {"format=imd&q=BOX-1",
       [](const Json& line) {
         return line["format"] == "imd" &&
                line["path"].get<std::string>().find("box-1") != std::string::npos;
       },
       [](const Shown& a, const Shown& b) { return a.name <= b.name; }},
  };
  for (const View& view : views) {
    const Browsed b = Browse(Url(page, view.fragment), "--dump-dom");
    ASSERT_EQ(b.exit_code, 0) << b.log;
    EXPECT_TRUE(b.console.empty()) << view.fragment << ": " << b.console.front();
    const std::size_t expected =
        std::count_if(archive.lines.begin(), archive.lines.end(), view.shown);
    ASSERT_GT(expected, 1u) << view.fragment;
    std::vector<Shown> shown;
    for (const Shown& s : Bodies(b.dom)) {
      if (!s.hidden) shown.push_back(s);
    }
    EXPECT_EQ(shown.size(), expected) << view.fragment;
    for (std::size_t i = 1; i < shown.size(); ++i) {
      EXPECT_TRUE(view.in_order(shown[i - 1], shown[i]))
          << view.fragment << ": " << shown[i - 1].name << " before " << shown[i].name;
    }
    EXPECT_NE(b.dom.find("<span id=\"shown\">" + std::to_string(expected) + "</span>"),
              std::string::npos)
        << view.fragment;
  }
}

TEST_F(BrowserPage, AScriptErrorOrARefusedScriptIsAConsoleMessage) {
  const std::string text = ReadText(page);
  const std::size_t script = text.find("<script>");
  const std::size_t policy = text.find("<meta http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(script, std::string::npos);
  ASSERT_NE(policy, std::string::npos);
  struct Broken {
    const char* what;
    std::function<std::string()> page;
    const char* said;
  };
  const std::vector<Broken> cases = {
      {"an error in the script (the policy taken out, so that the script runs)",
       [&] {
         std::string broken = text;
         broken.insert(script + 8, "undefinedHandler();");
         broken.erase(policy, broken.find('>', policy) + 1 - policy);
         return broken;
       },
       "Uncaught ReferenceError: undefinedHandler is not defined"},
      {"a script that the page's policy does not name",
       [&] {
         std::string broken = text;
         broken.insert(script + 8, "var changed = 1;");
         return broken;
       },
       "violates the following Content Security Policy directive"},
  };
  for (const Broken& c : cases) {
    const std::string file = dir.File("broken.html");
    std::ofstream(file, std::ios::binary) << c.page();
    const Browsed b = Browse(Url(file), "--dump-dom");
    ASSERT_EQ(b.exit_code, 0) << b.log;
    ASSERT_FALSE(b.console.empty()) << c.what << "\n" << b.log;
    EXPECT_NE(b.console.front().find(c.said), std::string::npos)
        << c.what << ": " << b.console.front();
    EXPECT_EQ(b.dom.find("data-ready=\"1\""), std::string::npos) << c.what;
  }
}

TEST_F(BrowserPage, ScreenshotOfThePage) {
  const std::string png = dir.File("page.png");
  const Browsed b = Browse(Url(page), "--screenshot=" + png);
  ASSERT_EQ(b.exit_code, 0) << b.log;
  EXPECT_TRUE(b.console.empty()) << b.console.front();
  const std::string bytes = ReadText(png);
  ASSERT_GT(bytes.size(), 20000u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1A\n");
  // Kept in the build tree: docs/html-report.png is this picture.
  fs::copy_file(png, std::string(BOOTAV_BINARY_DIR) + "/html-report.png",
                fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace scan
