// The manual pages: the sections a reader looks for, every option and exit status of the
// command's --help and no other, the build's bug address, a clean rendering, and examples whose
// key scripts do what the page says.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/conventions/command_texts.h"
#include "tests/support/images.h"

namespace {

using conventions::Commands;
using conventions::ManualPage;
using conventions::ManualSection;
using conventions::PlainRoff;

// The words of the lines that follow each ".TP" of `section`: the tags of its list.
std::vector<std::string> Tags(const std::string& section) {
  std::vector<std::string> tags;
  std::istringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (line == ".TP" && std::getline(lines, line)) tags.push_back(PlainRoff(line));
  }
  return tags;
}

TEST(ManualPages, HaveTheSectionsAReaderLooksFor) {
  for (const conventions::Command& command : Commands()) {
    const std::string page = ManualPage(command.name);
    ASSERT_FALSE(page.empty()) << command.name << ": no page";
    EXPECT_EQ(page.rfind(".TH ", 0), 0u) << command.name;
    for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "FILES", "EXAMPLES", "SEE ALSO", "REPORTING BUGS"}) {
      EXPECT_NE(ManualSection(page, heading).find_first_not_of('\n'), std::string::npos)
          << command.name << ": " << heading;
    }
    EXPECT_NE(PlainRoff(ManualSection(page, "NAME")).find(command.name + " - "), std::string::npos)
        << command.name;
  }
}

// The page and --help name the same options: each one of the help is in OPTIONS, and each one
// a tag of OPTIONS names is in the help (a page that kept a removed option fails too).
TEST(ManualPages, NameEveryOptionOfTheHelpAndNoOther) {
  for (const conventions::Command& command : Commands()) {
    const std::set<std::string> in_help = conventions::OptionsIn(conventions::Help(command.name));
    ASSERT_TRUE(in_help.count("--help") && in_help.count("--version")) << command.name;
    const std::string options = ManualSection(ManualPage(command.name), "OPTIONS");
    for (const std::string& option : in_help) {
      EXPECT_TRUE(conventions::NamesOption(PlainRoff(options), option))
          << command.name << "(1) does not name " << option;
    }
    for (const std::string& tag : Tags(options)) {
      for (const std::string& option : conventions::OptionsIn(tag)) {
        EXPECT_TRUE(in_help.count(option))
            << command.name << "(1) names " << option << ", which --help does not";
      }
    }
  }
}

// EXIT STATUS lists, as its tags, the statuses of --help: every code the command ends with.
TEST(ManualPages, ListEveryExitStatusOfTheHelp) {
  for (const conventions::Command& command : Commands()) {
    std::set<std::string> in_page;
    for (const std::string& tag : Tags(ManualSection(ManualPage(command.name), "EXIT STATUS"))) {
      if (tag.rfind(".B ", 0) == 0) in_page.insert(tag.substr(3));
    }
    EXPECT_EQ(in_page, command.exit_statuses) << command.name;
  }
}

// The page tells where to report bugs as the command's --version does, from the one setting.
TEST(ManualPages, TellTheBugAddressOfTheBuild) {
  for (const conventions::Command& command : Commands()) {
    const std::string version =
        testsupport::Run(conventions::Binary(command.name) + " --version").output;
    const std::string bugs = version.substr(version.find("Report bugs to: "));
    EXPECT_NE(PlainRoff(ManualSection(ManualPage(command.name), "REPORTING BUGS")).find(bugs),
              std::string::npos)
        << command.name << ": " << bugs;
  }
}

// man-db and groff render every page without a warning (a misspelt request, a bad escape, a
// line that cannot be broken), and what they show has the command's name and its options.
TEST(ManualPages, RenderWithoutWarnings) {
  for (const conventions::Command& command : Commands()) {
    const std::string page =
        testsupport::Quote(std::string(BOOTAV_BINARY_DIR) + "/man/" + command.name + ".1");
    testsupport::CommandResult r =
        testsupport::Run("{ MANWIDTH=80 man --warnings -l " + page + " >/dev/null; } 2>&1");
    EXPECT_EQ(r.exit_code, 0) << command.name << ": " << r.output;
    EXPECT_EQ(r.output, "") << command.name;
    r = testsupport::Run("{ groff -man -Tutf8 -ww -z " + page + "; } 2>&1");
    EXPECT_EQ(r.exit_code, 0) << command.name << ": " << r.output;
    EXPECT_EQ(r.output, "") << command.name;
    r = testsupport::Run("MANWIDTH=80 man -l " + page + " 2>&1");
    EXPECT_NE(r.output.find("NAME"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("--version"), std::string::npos) << r.output;
  }
}

// The examples' key scripts, run on the demo PC's infected disks under the examples' names: each
// example is on its page as written, and ends as the page says.
TEST(ManualPages, TheKeyScriptsOfTheExamplesDoWhatThePagesSay) {
  testsupport::TempDir dir;
  testsupport::MustRun("bash " + testsupport::Quote(std::string(BOOTAV_SOURCE_DIR)) +
                       "/scripts/make-demo-pc.sh " + testsupport::Quote(dir.path().string()) +
                       " >/dev/null");
  struct Example {
    std::string command;                                      // as on the page
    std::vector<std::pair<std::string, std::string>> images;  // the example's name, the demo's
    std::string outcome;                                      // the run's report says
  };
  const std::vector<Example> examples = {
      {"trawler --hda disk.img --keys YCYC C:", {{"disk.img", "hd.img"}}, "repaired"},
      {"trawler --fda floppy.img --fda-out clean.img --keys YC A:",
       {{"floppy.img", "floppy.img"}},
       "repaired"},
      {"veldon --fda floppy.img --keys 'AY {Esc}'", {{"floppy.img", "tavik.img"}}, "repaired"},
      {"veldon --fda floppy.img --keys 'Y ' A:", {{"floppy.img", "tavik.img"}}, "repaired"},
      {"defuser --memory ram.bin --fda r9.img --keys YYY A:",
       {{"ram.bin", "memory.img"}, {"r9.img", "r9.img"}},
       "repaired"},
      {"defuser --memory ram.bin --fda r9.img --keys YN A:",
       {{"ram.bin", "memory.img"}, {"r9.img", "r9.img"}},
       "partly-repaired"},
      {"defuser --fda r9.img --keys YY A:", {{"r9.img", "r9.img"}}, "repaired"},
  };
  for (const Example& example : examples) {
    const std::string program = example.command.substr(0, example.command.find(' '));
    const std::string page = PlainRoff(ManualSection(ManualPage(program), "EXAMPLES"));
    EXPECT_NE(page.find(".B " + example.command + "\n"), std::string::npos)
        << program << "(1) has no example " << example.command;
    testsupport::TempDir run;
    for (const auto& [name, demo] : example.images) {
      std::filesystem::copy_file(dir.path() / demo, run.path() / name);
    }
    testsupport::CommandResult r = testsupport::Run(
        "cd " + testsupport::Quote(run.path().string()) + " && " + conventions::Binary(program) +
        " --no-undo --report r.json" + example.command.substr(program.size()) + " >/dev/null 2>&1");
    EXPECT_EQ(r.exit_code, 0) << example.command;
    EXPECT_NE(
        testsupport::ReadText(run.File("r.json")).find("\"outcome\":\"" + example.outcome + "\""),
        std::string::npos)
        << example.command << ": " << testsupport::ReadText(run.File("r.json"));
  }
}

}  // namespace
