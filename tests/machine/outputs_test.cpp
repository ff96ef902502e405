// The files a run writes for the user: never one of its images, put in place only when whole, and
// a failed write of any of them (standard output included) told on stderr and in the exit code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/api/exit_codes.h"
#include "tests/support/images.h"

namespace {

using testsupport::Quote;
using testsupport::TempDir;

std::string Program(const std::string& name) {
  return Quote(testsupport::ProgramPath(name));
}

// Runs `command` in `dir` with stdout dropped: the exit code and what stderr got.
testsupport::CommandResult InFolder(const TempDir& dir, const std::string& command) {
  return testsupport::Run("cd " + Quote(dir.path().string()) + " && { " + command +
                          " 2>&1 >/dev/null; }");
}

// Names in `dir` that start with a dot: what a temporary output file would leave.
std::vector<std::string> HiddenFiles(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// An output that names an image (by its path, a link to it, a hard link, a path through a folder)
// or another output is refused before the run, naming both options, and every image is left as
// it was: written over, the image would be lost.
TEST(Outputs, AnOutputThatIsAnImageOrAnotherOutputIsRefused) {
  TempDir dir;
  testsupport::MakeDiskette(dir, "a.img", 360);
  testsupport::MakeFixedDisk(dir, "hd.img", 16);
  testsupport::MakeSparseFile(dir.File("memory.img"), 1024 * 1024);
  ASSERT_EQ(symlink("a.img", dir.File("link.img").c_str()), 0);
  ASSERT_EQ(link(dir.File("a.img").c_str(), dir.File("hard.img").c_str()), 0);
  std::filesystem::create_directory(dir.path() / "sub");
  chmod(dir.File("a.img").c_str(), 0444);
  struct Case {
    std::string command;
    std::string stderr_text;
  };
  const std::vector<Case> cases = {
      {Program("trawler") + " --fda a.img --trace a.img --keys NNNN A:",
       "trawler: --trace a.img is the file of --fda a.img; give it a file of its own\n"},
      {Program("trawler") + " --hda hd.img --speaker hd.img --keys NNNN C:",
       "trawler: --speaker hd.img is the file of --hda hd.img; give it a file of its own\n"},
      {Program("defuser") + " --memory memory.img --fda a.img --trace memory.img --keys N A:",
       "defuser: --trace memory.img is the file of --memory memory.img; give it a file of its "
       "own\n"},
      {Program("veldon") + " --fda a.img --trace link.img --keys N A",
       "veldon: --trace link.img is the file of --fda a.img; give it a file of its own\n"},
      {Program("veldon") + " --fdb a.img --speaker hard.img --keys N B",
       "veldon: --speaker hard.img is the file of --fdb a.img; give it a file of its own\n"},
      {Program("trawler") + " --fda a.img --report hard.img --keys NN A:",
       "trawler: --report hard.img is the file of --fda a.img; give it a file of its own\n"},
      {Program("trawler") + " --hda hd.img --trace sub/../hd.img --keys NN C:",
       "trawler: --trace sub/../hd.img is the file of --hda hd.img; give it a file of its own\n"},
      {Program("trawler") + " --fda a.img --trace new.txt --speaker sub/../new.txt --keys NN A:",
       "trawler: --speaker sub/../new.txt is the file of --trace new.txt; give it a file of its "
       "own\n"},
  };
  const std::vector<std::string> images = {"a.img", "hd.img", "memory.img"};
  TempDir copies;
  for (const std::string& image : images) {
    std::filesystem::copy_file(dir.path() / image, copies.path() / image);
  }
  for (const Case& c : cases) {
    testsupport::CommandResult r = InFolder(dir, c.command);
    EXPECT_EQ(r.exit_code, pc::kExitBadUsage) << c.command;
    EXPECT_EQ(r.output, c.stderr_text) << c.command;
    for (const std::string& image : images) {
      EXPECT_EQ(testsupport::Run("cmp " + Quote(dir.File(image)) + " " + Quote(copies.File(image)))
                    .exit_code,
                0)
          << c.command << ": " << image << " changed";
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "new.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "link.img"));
}

// A trace or speaker file replaces the file of its name only once it is whole: a run that never
// starts leaves the old one; a link under the name is replaced, not followed; a terminal, pipe or
// device is written in place; no temporary file stays behind.
TEST(Outputs, AnOutputReplacesTheOldFileOnlyWhenWhole) {
  TempDir dir;
  testsupport::MakeDiskette(dir, "a.img", 360);
  const std::vector<std::uint8_t> old_text = {'o', 'l', 'd', '\n'};
  struct Case {
    std::string command;
    int exit_code;
    std::string file;        // the output's name
    bool replaced;           // whether it holds the new trace afterwards
    std::string stderr_has;  // a part of stderr, or empty for none
  };
  const std::vector<Case> cases = {
      {Program("trawler") + " --fda missing.img --trace trace.txt --keys NN A:",
       pc::kExitCannotOpen, "trace.txt", false, "missing.img: No such file or directory"},
      {Program("trawler") + " --fda a.img --trace trace.txt --keys NN A:", 0, "trace.txt", true,
       ""},
      {Program("trawler") + " --fda a.img --trace linked.txt --keys NN A:", 0, "linked.txt", true,
       ""},
      {Program("trawler") + " --fda a.img --trace /dev/stderr --keys NN A:", 0, "", false,
       "INT 25h read A: sector 0 count 1 (packet): ok\n"},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(dir.File("trace.txt"), old_text);
    testsupport::WriteFile(dir.File("target.txt"), old_text);
    std::filesystem::remove(dir.path() / "linked.txt");
    ASSERT_EQ(symlink("target.txt", dir.File("linked.txt").c_str()), 0);
    testsupport::CommandResult r = InFolder(dir, c.command);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.command << "\n" << r.output;
    if (c.stderr_has.empty()) {
      EXPECT_EQ(r.output, "") << c.command;
    } else {
      EXPECT_NE(r.output.find(c.stderr_has), std::string::npos) << c.command << "\n" << r.output;
    }
    if (!c.file.empty()) {
      std::vector<std::uint8_t> now = testsupport::ReadFile(dir.File(c.file));
      std::string text(now.begin(), now.end());
      EXPECT_EQ(text.starts_with("DOS drive A:"), c.replaced) << c.command << "\n" << text;
      EXPECT_EQ(std::filesystem::is_symlink(dir.path() / c.file), false) << c.command;
    }
    // The link's target is never written through.
    EXPECT_EQ(testsupport::ReadFile(dir.File("target.txt")), old_text) << c.command;
    EXPECT_EQ(HiddenFiles(dir), std::vector<std::string>{}) << c.command;
  }
}

// A failed write, flush or close of standard output, the trace or the speaker file is one line on
// stderr with the program's name and exit code 3, as GNU tools report a full disk.
TEST(Outputs, AnOutputThatCannotBeWrittenFailsTheRun) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  TempDir dir;
  testsupport::MakeDiskette(dir, "a.img", 360);
  testsupport::MakeFixedDisk(dir, "hd.img", 16);
  struct Case {
    std::string command;
    std::string stderr_text;
  };
  const std::string full = "No space left on device\n";
  const std::vector<Case> cases = {
      {Program("trawler") + " --hda hd.img --keys NN C: >/dev/full",
       "trawler: standard output: " + full},
      {Program("trawler") + " --keys '' /L >/dev/full", "trawler: standard output: " + full},
      {Program("trawler") + " --help >/dev/full", "trawler: standard output: " + full},
      {Program("veldon") + " --version >/dev/full", "veldon: standard output: " + full},
      {Program("defuser") + " --fda a.img --keys N A: >/dev/full",
       "defuser: standard output: " + full},
      {Program("trawler") + " --fda a.img --keys NN --trace /dev/full A: >/dev/null",
       "trawler: /dev/full: " + full},
      {Program("trawler") + " --fda a.img --keys NN --speaker /dev/full A: >/dev/null",
       "trawler: cannot write the speaker file /dev/full: " + full},
  };
  for (const Case& c : cases) {
    testsupport::CommandResult r =
        testsupport::Run("cd " + Quote(dir.path().string()) + " && { " + c.command + "; } 2>&1");
    EXPECT_EQ(r.exit_code, pc::kExitCannotOpen) << c.command;
    EXPECT_EQ(r.output, c.stderr_text) << c.command;
  }
}

}  // namespace
