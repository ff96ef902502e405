// defuser's changes undone: the memory patch and the rebuilt boot block put back byte for byte,
// BOOT.VIR left as the record of what was found, and live memory that moved on since left alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/api/exit_codes.h"
#include "tests/defuser/fixture.h"
#include "tests/support/images.h"

namespace defuser_test {
namespace {

using testsupport::MakeDiskette;
using testsupport::ReadFile;

class DefuserUndoTest : public DefuserTest {};

TEST_F(DefuserUndoTest, TheMemoryPatchAndTheBootBlockArePutBackByteForByte) {
  const std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  const std::string a = MakeDiskette(dir, "a.img", 360);
  PlantR9(a, Chs{39, 1, 7}, k360K);
  const auto mem_first = ReadFile(mem);
  const auto a_first = ReadFile(a);
  const std::string journal = dir.File("run.undo");

  pc::RunResult r = Run({"--undo", journal, "--memory", mem, "--fda", a, "--keys", "yYy", "A:"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  ASSERT_NE(ReadFile(a), a_first);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"BOOT.VIR"});

  pc::RunResult undo = Run({"--undo-apply", journal});
  EXPECT_EQ(undo.exit_code, 0) << undo.stdout_text << undo.stderr_text;
  EXPECT_EQ(ReadFile(mem), mem_first);
  EXPECT_EQ(ReadFile(a), a_first);
  EXPECT_NE(undo.stdout_text.find(mem + ", memory at 9FCD8h, 8 bytes: put back"), std::string::npos)
      << undo.stdout_text;
  // The undo writes no file of its own; the backup the run made stays.
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"BOOT.VIR"});
}

// The live RAM moved on after the patch (the guest rewrote those bytes): the undo leaves them as
// they are and says so, unless --force.
TEST_F(DefuserUndoTest, MemoryChangedSinceThePatchIsLeftUnlessForced) {
  const std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  const std::string a = MakeDiskette(dir, "a.img", 360);
  const auto mem_first = ReadFile(mem);
  const std::string journal = dir.File("run.undo");
  pc::RunResult r = Run({"--undo", journal, "--memory", mem, "--fda", a, "--keys", "y", "A:"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  ASSERT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  const std::vector<std::uint8_t> guest(8, 0xCC);
  WriteBytes(mem, SignatureLinear(639), guest);

  pc::RunResult undo = Run({"--undo-apply", journal});
  EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text << undo.stderr_text;
  EXPECT_NE(undo.stdout_text.find(mem + ", memory at 9FCD8h, 8 bytes: changed since the run, left "
                                        "as it is (--force puts it back anyway)"),
            std::string::npos)
      << undo.stdout_text;
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), guest);

  pc::RunResult forced = Run({"--undo-apply", journal, "--force"});
  EXPECT_EQ(forced.exit_code, 0) << forced.stdout_text << forced.stderr_text;
  EXPECT_EQ(ReadFile(mem), mem_first);
}

// The memory file replaced after the patch by a link to another file of the same size and bytes
// (a copy of the patched dump): the link is refused and nothing is stored through it, --force or
// not, and the memory file itself, put aside, keeps its patch.
TEST_F(DefuserUndoTest, ALinkPlantedAtTheMemoryFilesNameIsNotWrittenThrough) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "without --force");
    testsupport::TempDir here;
    const std::string mem = MakeMemory(here, "mem.bin", 639, true);
    const std::string a = MakeDiskette(here, "a.img", 360);
    const std::string journal = here.File("run.undo");
    pc::RunResult r = Run({"--undo", journal, "--memory", mem, "--fda", a, "--keys", "y", "A:"});
    ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
    const auto patched = ReadFile(mem);
    const std::string copy = here.File("copy.bin");
    testsupport::WriteFile(copy, patched);
    std::filesystem::rename(mem, here.File("mem.aside"));
    std::filesystem::create_symlink(copy, mem);

    std::vector<std::string> args{"--undo-apply", journal};
    if (force) args.push_back("--force");
    pc::RunResult undo = Run(args);
    EXPECT_EQ(undo.exit_code, pc::kExitUndoIncomplete) << undo.stdout_text;
    EXPECT_EQ(undo.stderr_text, "defuser: " + mem +
                                    " is a symbolic link now, which it was not when the run wrote "
                                    "it: nothing is written through it\n");
    EXPECT_NE(undo.stdout_text.find(mem + ", memory at 9FCD8h, 8 bytes: left as it is"),
              std::string::npos)
        << undo.stdout_text;
    EXPECT_EQ(ReadFile(copy), patched);
    EXPECT_EQ(ReadFile(here.File("mem.aside")), patched);
  }
}

// A memory file with no write bit is never stored into, so a run that only looks at it leaves
// no journal (and a store refused by the journal is a refused store, not a lost one).
TEST_F(DefuserUndoTest, ARefusedStoreMakesNoJournal) {
  const std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  testsupport::MustRun("chmod a-w " + testsupport::Quote(mem));
  const std::string a = MakeDiskette(dir, "a.img", 360);
  const std::string journal = dir.File("run.undo");
  pc::RunResult r = Run({"--undo", journal, "--memory", mem, "--fda", a, "--keys", "y", "A:"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_FALSE(std::filesystem::exists(journal));
}

}  // namespace
}  // namespace defuser_test
