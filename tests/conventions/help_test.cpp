// --help, --version and a full standard output, as the four commands answer them on the command
// line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/conventions/command_texts.h"
#include "tests/support/images.h"

namespace {

using conventions::Commands;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Columns as a terminal counts them: one per character of UTF-8.
std::size_t Columns(const std::string& line) {
  std::size_t columns = 0;
  for (unsigned char c : line) columns += (c & 0xC0) != 0x80;
  return columns;
}

TEST(Help, EveryLineFitsEightyColumns) {
  for (const conventions::Command& command : Commands()) {
    const std::string help = conventions::Help(command.name);
    ASSERT_EQ(help.rfind("Usage: " + command.name + " ", 0), 0u) << help;
    for (const std::string& line : Lines(help)) {
      EXPECT_LE(Columns(line), 80u) << command.name << ": " << line;
      EXPECT_EQ(line.find('\t'), std::string::npos) << command.name << ": " << line;
      EXPECT_TRUE(line.empty() || line.back() != ' ') << command.name << ": '" << line << "'";
    }
  }
}

// Every code the command may end with, and no other, under "Exit status:".
TEST(Help, ListsEveryExitStatus) {
  for (const conventions::Command& command : Commands()) {
    EXPECT_EQ(conventions::HelpExitStatuses(conventions::Help(command.name)), command.exit_statuses)
        << command.name;
  }
}

// GNU's form: the name and version alone on the first line (what scripts read), then the
// copyright, the licence and where to report bugs.
TEST(Version, IsFourLinesInGnusForm) {
  for (const conventions::Command& command : Commands()) {
    testsupport::CommandResult r =
        testsupport::Run(conventions::Binary(command.name) + " --version 2>&1");
    EXPECT_EQ(r.exit_code, 0) << command.name;
    const std::vector<std::string> lines = Lines(r.output);
    ASSERT_EQ(lines.size(), 4u) << r.output;
    EXPECT_EQ(lines[0], command.name + " " + BOOTAV_VERSION);
    EXPECT_EQ(lines[1].rfind("Copyright (C) ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("License", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("Report bugs to: ", 0), 0u) << lines[3];
    EXPECT_GT(lines[3].size(), std::string("Report bugs to: ").size()) << lines[3];
  }
}

// A --help or --version that does not reach its reader fails, as with GNU's tools: a full disk
// under `>FILE` is no success.
TEST(StandardOutput, AFullDeviceFailsHelpAndVersion) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const conventions::Command& command : Commands()) {
    for (const char* option : {"--help", "--version"}) {
      testsupport::CommandResult r = testsupport::Run("{ " + conventions::Binary(command.name) +
                                                      " " + option + " >/dev/full; } 2>&1");
      EXPECT_EQ(r.exit_code, 3) << command.name << " " << option;
      EXPECT_EQ(r.output, command.name + ": standard output: No space left on device\n")
          << command.name << " " << option;
    }
  }
}

}  // namespace
