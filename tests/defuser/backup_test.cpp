// BOOT.VIR: byte-exact, replaced safely, never before the disk write, and failing file operations
// reported; plus runs of the real binary.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "tests/defuser/fixture.h"

namespace defuser_test {
namespace {

using testsupport::MakeDiskette;
using testsupport::ReadSector;

// Runs the defuser on a 360K image with a planted infection and checks sector 0, the working
// folder, the screen, stderr and the exit code afterwards. SetUp keeps both versions of sector 0,
// so comparing the image with inf.infected or inf.clean tells whether the disk was written. Faults
// enter through the file_fault hook, which is given an operation's name and returns an errno, or 0
// to let it go on. The earlier tests run the program in this process; the last three start the
// built binary through a shell.
class BackupTest : public DefuserTest {
 protected:
  void SetUp() override {
    // The base class enters the fresh working folder where BOOT.VIR lands. The image goes into
    // dir, one level up, so WorkFiles never lists it.
    DefuserTest::SetUp();
    image = MakeDiskette(dir, "a.img", 360);
    // Cylinder 39, head 1, sector 7 is sector (39 * 2 + 1) * 9 + 7 - 1 = 717 of the diskette's
    // 720, in its last track.
    inf = PlantR9(image, Chs{39, 1, 7}, k360K);
  }
  // The two Y keys answer the two questions, whether to kill the virus and whether to write. With
  // the undo journal on, its line would stand in stderr, which some tests compare whole.
  pc::RunResult Kill(const pc::TestHooks& hooks = {}) {
    return Run({"--no-undo", "--fda", image, "--keys", "YY", "A:"}, hooks);
  }
  static pc::TestHooks FailAt(std::string operation, int error) {
    pc::TestHooks hooks;
    // Captured by value: the hook outlives this call, so references to the parameters would
    // dangle.
    hooks.file_fault = [operation, error](std::string_view op) {
      return op == operation ? error : 0;
    };
    return hooks;
  }

  std::string image;
  Infection inf;
};

TEST_F(BackupTest, AFailingFileOperationBeforeTheDiskWriteLeavesDiskAndDirectoryAsTheyWere) {
  struct Case {
    std::string operation;
    int error;
    int exit_code;
    std::string message;
  };
  // Rows follow the order in which the program takes the steps. Each step has an exit code of its
  // own, and the end of each message is the system's text for the injected errno.
  const std::vector<Case> cases{
      {"create", EACCES, 10, "defuser: cannot create the backup BOOT.VIR: Permission denied"},
      {"write", ENOSPC, 11, "defuser: cannot write the backup BOOT.VIR: No space left on device"},
      {"commit", EIO, 12,
       "defuser: cannot flush the backup BOOT.VIR to the disk: Input/output error"},
      {"close", EIO, 13, "defuser: cannot close the backup BOOT.VIR: Input/output error"},
  };
  // One image serves all rows, so each failed run must leave it infected or the next row would
  // have nothing to kill.
  for (const Case& c : cases) {
    pc::RunResult r = Kill(FailAt(c.operation, c.error));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.operation;
    EXPECT_EQ(r.stderr_text, c.message + "; the bootblock is not written\n") << c.operation;
    // INT 13h function 3 is the BIOS sector write. No such line in the trace means that a write
    // was not even tried.
    EXPECT_TRUE(TraceLines(r, "int13 ah=03").empty()) << c.operation;
    EXPECT_EQ(ReadSector(image, 0), inf.infected) << c.operation;
    EXPECT_TRUE(WorkFiles().empty()) << c.operation;
    EXPECT_EQ(r.Row(23).find("The virus is killed."), std::string::npos) << c.operation;
  }
}

TEST_F(BackupTest, ADiskThatFillsUpHalfWayThroughTheBackupStopsTheKill) {
  int writes = 0;
  pc::TestHooks hooks;
  // The && binds before the ?: and its short circuit lets only writes raise the count: writes 1 to
  // 300 return 0, write 301 returns ENOSPC.
  hooks.file_fault = [&](std::string_view op) {
    return op == "write" && ++writes > 300 ? ENOSPC : 0;
  };
  pc::RunResult r = Kill(hooks);
  EXPECT_EQ(r.exit_code, 11);
  // An exact count also shows that the failed record is not tried again.
  EXPECT_EQ(writes, 301);  // one-byte records: the 301st fails
  EXPECT_EQ(ReadSector(image, 0), inf.infected);
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(BackupTest, TheBackupIsWrittenAsOneByteRecordsAndFlushedBeforeTheDiskWrite) {
  std::vector<std::string> operations;
  pc::TestHooks hooks;
  // This hook injects nothing. It serves as a probe that looks at the image in the middle of the
  // run.
  hooks.file_fault = [&](std::string_view op) {
    // The disk is not written until the backup is made; it is named once the disk is written.
    EXPECT_EQ(ReadSector(image, 0), op == "rename" ? inf.clean : inf.infected) << op;
    // Repeats of one operation fold into a single entry, so the many one-byte writes appear as one
    // "write" and the order of the steps can be compared.
    if (operations.empty() || operations.back() != op) operations.emplace_back(op);
    return 0;
  };
  pc::RunResult r = Kill(hooks);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(operations, (std::vector<std::string>{"create", "write", "commit", "close", "rename"}));
  EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), inf.infected);
}

TEST_F(BackupTest, AWriteThatKeepsFailingRemovesTheBackupAndSaysSo) {
  pc::RunResult r;
  {
    // The fault lowers this process's own file-size limit, so it must be gone before the test goes
    // on; r stands outside the block to outlive it.
    WriteFaultAfterBackup fault;
    r = Kill(fault.hooks);
  }

  // A failed disk write is told on the screen and does not change the exit code.
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  std::vector<std::string> writes = TraceLines(r, "int13 ah=03");
  // A failing write is repeated: the trace holds five attempts, and each must show carry set and
  // status CCh.
  EXPECT_EQ(writes.size(), 5u);
  for (const std::string& w : writes) EXPECT_NE(w.find("cf=1 ah=CC"), std::string::npos) << w;
  EXPECT_EQ(r.Row(23), std::string(2, ' ') +
                           "Writing the new bootblock failed (BIOS status CCh): the virus is not "
                           "killed.");
  EXPECT_EQ(r.Row(24), "");
  EXPECT_EQ(ReadSector(image, 0), inf.infected);
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(BackupTest, ARenameThatFailsAfterTheDiskWriteKeepsTheBackupUnderItsTemporaryName) {
  pc::RunResult r = Kill(FailAt("rename", EACCES));
  EXPECT_EQ(r.exit_code, 14);
  // The rename comes after the disk write, so sector 0 is already clean and the backup is the last
  // copy of the infected block. That is why it must stay, even under the wrong name.
  EXPECT_EQ(ReadSector(image, 0), inf.clean);
  std::vector<std::string> files = WorkFiles();
  // ASSERT, because files[0] is read below and does not exist in an empty list.
  ASSERT_EQ(files.size(), 1u);
  // On the host the program's temporary name carries a mark that says whose file it is.
  ASSERT_EQ(files[0].size(), 8 + std::string(".defuser-tmp").size()) << files[0];
  EXPECT_EQ(files[0].substr(8), ".defuser-tmp");
  EXPECT_EQ(testsupport::ReadFile(work + "/" + files[0]), inf.infected);
  EXPECT_EQ(r.stderr_text,
            "defuser: cannot name the backup BOOT.VIR: Permission denied; the "
            "infected bootblock is kept in " +
                files[0].substr(0, 8) + " (on this host the file " + files[0] + ")\n");
  // Sector 0 is clean by now, but a run that ends with an error must not announce success.
  EXPECT_EQ(r.Row(23).find("The virus is killed."), std::string::npos);
}

TEST_F(BackupTest, AFailingRemovalOfTheUnusedBackupIsReported) {
  // A read-only image acts as a write-protected diskette. The two Y keys get the backup made, Esc
  // gives up at the protect prompt, and the backup, now unused, is to be deleted, which is where
  // the fault strikes.
  chmod(image.c_str(), 0444);
  pc::RunResult r = Run({"--fda", image, "--keys", "YY{Esc}", "A:"}, FailAt("delete", EBUSY));
  EXPECT_EQ(r.exit_code, 15);
  EXPECT_NE(r.stderr_text.find("cannot remove the unused backup "), std::string::npos)
      << r.stderr_text;
  EXPECT_NE(r.stderr_text.find(": Device or resource busy"), std::string::npos) << r.stderr_text;
  EXPECT_EQ(ReadSector(image, 0), inf.infected);
}

TEST_F(BackupTest, ASecondKillReplacesBootVir) {
  ASSERT_EQ(Kill().exit_code, 0);
  std::string other = MakeDiskette(dir, "b.img", 360);
  Infection second = PlantR9(other, Chs{20, 0, 4}, k360K, 0x4D);
  // With equal blocks the check of BOOT.VIR below could not tell a replaced file from the old one.
  // The other hidden address and the other filler byte make them differ.
  ASSERT_NE(second.infected, inf.infected);
  pc::RunResult r = Run({"--fda", other, "--keys", "YY", "A:"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), second.infected);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"BOOT.VIR"});
}

TEST_F(BackupTest, APlantedLinkNamedBootVirIsReplacedNotWrittenThrough) {
  std::string target = dir.File("precious.txt");
  const std::vector<std::uint8_t> precious{'k', 'e', 'e', 'p', '\n'};
  testsupport::WriteFile(target, precious);
  // The link leads out of the working folder, so a backup written through it would overwrite
  // precious.txt.
  std::filesystem::create_symlink(target, work + "/BOOT.VIR");
  pc::RunResult r = Kill();
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  // is_symlink looks at the entry itself and does not follow it, so this proves that the link was
  // replaced by a real file.
  EXPECT_FALSE(std::filesystem::is_symlink(work + "/BOOT.VIR"));
  EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), inf.infected);
  EXPECT_EQ(testsupport::ReadFile(target), precious);
}

TEST_F(BackupTest, BootVirIsMadeWithTheNormalAttribute) {
  ASSERT_EQ(Kill().exit_code, 0);
  struct stat st {};
  ASSERT_EQ(stat((work + "/BOOT.VIR").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);  // not read-only
}

// ---------------------------------------------------------------------------------------------
// The real binary

std::string InWork(const std::string& work, const std::string& command) {
  // The && keeps the program from running in the wrong folder when cd fails. The command is shell
  // text, so callers quote their paths; the empty stdin keeps a run from waiting for a key at the
  // terminal.
  return "cd " + testsupport::Quote(work) + " && " + command + " </dev/null";
}

TEST_F(BackupTest, TheBinaryKillsTheVirusAndWritesBootVirInItsCurrentDirectory) {
  std::string bin = testsupport::ProgramPath("defuser");
  testsupport::CommandResult r = testsupport::Run(InWork(
      work, testsupport::Quote(bin) + " --fda " + testsupport::Quote(image) + " --keys YY A:"));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("The virus is killed."), std::string::npos) << r.output;
  EXPECT_EQ(ReadSector(image, 0), inf.clean);
  EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), inf.infected);
}

TEST_F(BackupTest, TheBinaryShowsItsUsageForAMissingArgument) {
  std::string bin = testsupport::ProgramPath("defuser");
  testsupport::CommandResult r = testsupport::Run(InWork(work, testsupport::Quote(bin)));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves later
  // output free.
  EXPECT_EQ(r.output.rfind("Missing or wrong parameter -\nUsage = DEFUSER drive:\n", 0), 0u)
      << r.output;
}

TEST_F(BackupTest, TheBinaryInADirectoryItCannotWriteLeavesTheDiskAlone) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The unprivileged user must reach the image and the binary, but not write the folder.
  chmod(dir.path().c_str(), 0755);
  // Anyone may write the image, so an unchanged sector 0 shows that the program held back, not
  // that the system stopped it.
  chmod(image.c_str(), 0666);
  chmod(work.c_str(), 0555);
  std::string bin = testsupport::ProgramPath("defuser");
  // Tries as the unprivileged user whether the binary can be reached. This also fails when setpriv
  // may not change the user, as in a run without root.
  testsupport::CommandResult probe = testsupport::Run(
      "setpriv --reuid=65534 --regid=65534 --clear-groups test -x " + testsupport::Quote(bin));
  // Skipping here leaves the folder at 0555; TearDown gives the write bits back.
  if (probe.exit_code != 0) GTEST_SKIP() << "the unprivileged user cannot run " << bin;
  testsupport::CommandResult r = testsupport::Run(
      InWork(work, "setpriv --reuid=65534 --regid=65534 --clear-groups " + testsupport::Quote(bin) +
                       " --fda " + testsupport::Quote(image) + " --keys YY A:"));
  chmod(work.c_str(), 0755);
  // The same code as for the injected "create" fault, so a real refusal by the system takes the
  // same path.
  EXPECT_EQ(r.exit_code, 10) << r.output;
  EXPECT_NE(r.output.find("defuser: cannot create the backup BOOT.VIR: Permission denied; the "
                          "bootblock is not written"),
            std::string::npos)
      << r.output;
  EXPECT_EQ(ReadSector(image, 0), inf.infected);
  EXPECT_TRUE(WorkFiles().empty());
}

}  // namespace
}  // namespace defuser_test
