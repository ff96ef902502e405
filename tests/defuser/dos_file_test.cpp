// The DOS file services over the host's current directory: handles, names, links and faults.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/api/bios.h"
#include "tests/defuser/fixture.h"
#include "tests/support/machine.h"

namespace defuser_test {
namespace {

// Calls the DOS file functions directly, without running the defuser. Each test works in the
// fixture's fresh working folder, where the names are looked up, and builds a TestPc that the free
// functions act on while it is the current machine. A DosResult has carry clear and a handle or
// byte count in ax, or carry set and a DOS error number there; DosFileErrorText gives the host's
// text for the last failure. A file goes through create, write, commit and close by handle, then
// rename or delete by name.
class DosFileTest : public DefuserTest {};

// The zero byte in the middle would cut the data short if a write took it for a C string.
const std::vector<std::uint8_t> kBytes{0x4D, 0x5A, 0x00, 0xFF};

TEST_F(DosFileTest, ATemporaryFileHasAnEightDigitNameAndAHandleAfterTheStandardOnes) {
  testsupport::TestPc machine;
  std::string name, other;
  pc::DosResult a = pc::DosCreateTemporary(name);
  // Made while the first file is still open, so neither the handle nor the name may be reused.
  pc::DosResult b = pc::DosCreateTemporary(other);
  ASSERT_TRUE(a.ok() && b.ok());
  // DOS gives handles 0 to 4 to the standard devices, so a program's first own handle is 5.
  EXPECT_GE(a.ax, 5);
  EXPECT_NE(a.ax, b.ax);
  EXPECT_NE(name, other);
  EXPECT_EQ(name.size(), 8u);
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
  pc::DosResult w = pc::DosWrite(a.ax, kBytes);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(w.ax, kBytes.size());
  EXPECT_TRUE(pc::DosCommit(a.ax).ok());
  EXPECT_TRUE(pc::DosClose(a.ax).ok());
  EXPECT_TRUE(pc::DosClose(b.ax).ok());
  // The caller gets only the eight digits; the file on the host has a mark after them.
  EXPECT_EQ(testsupport::ReadFile(work + "/" + name + ".program-tmp"), kBytes);
  // A closed handle is no handle.
  for (pc::DosResult r : {pc::DosClose(a.ax), pc::DosWrite(a.ax, kBytes), pc::DosCommit(a.ax)}) {
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax, pc::kDosErrorInvalidHandle);
  }
}

TEST_F(DosFileTest, HandlesAndTheLastErrorBelongToTheirMachine) {
  testsupport::TestPc machine;
  std::string name;
  pc::DosResult mine = pc::DosCreateTemporary(name);
  ASSERT_TRUE(mine.ok());
  // Fails on purpose to leave ENOENT as this machine's last error, which the other machine's EBADF
  // must not replace.
  EXPECT_TRUE(pc::DosDelete("MISSING.BIN").carry);
  {
    testsupport::TestPc other;  // the current machine while it lives
    // The other machine's program has opened nothing: the same number is no handle there, and
    // its first file gets the first handle too.
    pc::DosResult w = pc::DosWrite(mine.ax, kBytes);
    EXPECT_TRUE(w.carry);
    EXPECT_EQ(w.ax, pc::kDosErrorInvalidHandle);
    EXPECT_EQ(pc::DosFileErrorText(), std::strerror(EBADF));
    std::string other_name;
    pc::DosResult theirs = pc::DosCreateTemporary(other_name);
    ASSERT_TRUE(theirs.ok());
    EXPECT_EQ(theirs.ax, mine.ax);
    EXPECT_TRUE(pc::DosClose(theirs.ax).ok());
  }
  // The inner machine is gone and the first is current again, with its own last error and with its
  // handle still open for the write below.
  EXPECT_EQ(pc::DosFileErrorText(), std::strerror(ENOENT));
  EXPECT_TRUE(pc::DosWrite(mine.ax, kBytes).ok());
  EXPECT_TRUE(pc::DosClose(mine.ax).ok());
  EXPECT_EQ(testsupport::ReadFile(work + "/" + name + ".program-tmp"), kBytes);
}

TEST_F(DosFileTest, CreateReplacesAFileButNeverWritesThroughALink) {
  testsupport::TestPc machine;
  // Old content of 100 bytes, so that a size of 0 after the create proves that it was dropped.
  testsupport::WriteFile(work + "/OLD.BIN", std::vector<std::uint8_t>(100, 1));
  pc::DosResult r = pc::DosCreate("OLD.BIN", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(pc::DosClose(r.ax).ok());
  EXPECT_EQ(std::filesystem::file_size(work + "/OLD.BIN"), 0u);

  std::string target = dir.File("target");
  testsupport::WriteFile(target, kBytes);
  std::filesystem::create_symlink(target, work + "/LINK.BIN");
  r = pc::DosCreate("LINK.BIN", 0);
  // Create refuses a link outright, whereas a rename onto a link replaces it, as a later test
  // shows.
  EXPECT_TRUE(r.carry);
  EXPECT_EQ(r.ax, pc::kDosErrorAccessDenied);
  EXPECT_EQ(testsupport::ReadFile(target), kBytes);
}

TEST_F(DosFileTest, NamesWithADriveDirectoryOrWildcardAreRefused) {
  testsupport::TestPc machine;
  // Both slashes are tried because the host takes only / as a separator: "..\X.BIN" would be a
  // plain file name there, yet to DOS it leaves the folder.
  for (std::string_view name :
       {"", "A:X.BIN", "..\\X.BIN", "SUB/X.BIN", "*.BIN", "X?.BIN", "..", "TWO WORDS"}) {
    pc::DosResult r = pc::DosCreate(name, 0);
    EXPECT_TRUE(r.carry) << name;
    EXPECT_EQ(r.ax, pc::kDosErrorPathNotFound) << name;
    EXPECT_TRUE(pc::DosDelete(name).carry) << name;
  }
  // An empty folder shows that no refused name made a file on the way.
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DosFileTest, RenameReplacesAFileOrALinkOfTheNewName) {
  testsupport::TestPc machine;
  std::string target = dir.File("target");
  testsupport::WriteFile(target, kBytes);
  std::filesystem::create_symlink(target, work + "/NEW.BIN");
  testsupport::WriteFile(work + "/OLD.BIN", std::vector<std::uint8_t>{7});
  EXPECT_TRUE(pc::DosRename("OLD.BIN", "NEW.BIN").ok());
  // The link itself gives way to the renamed file; the target keeps its bytes, as checked below.
  EXPECT_FALSE(std::filesystem::is_symlink(work + "/NEW.BIN"));
  EXPECT_EQ(testsupport::ReadFile(work + "/NEW.BIN"), std::vector<std::uint8_t>{7});
  EXPECT_EQ(testsupport::ReadFile(target), kBytes);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"NEW.BIN"});

  // OLD.BIN went with the first rename, so this one has no source. It must fail without harming
  // NEW.BIN, which the delete below still finds.
  pc::DosResult missing = pc::DosRename("OLD.BIN", "NEW.BIN");
  EXPECT_TRUE(missing.carry);
  EXPECT_EQ(missing.ax, pc::kDosErrorFileNotFound);
  EXPECT_EQ(pc::DosFileErrorText(), std::strerror(ENOENT));
  EXPECT_TRUE(pc::DosDelete("NEW.BIN").ok());
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DosFileTest, TheFaultSeamFailsEachOperationWithItsError) {
  struct Case {
    std::string operation;
    int error;
    std::uint16_t dos_error;
  };
  // ENOSPC has a DOS number of its own here, while EIO, EXDEV and EBUSY all come out as access
  // denied.
  for (const Case& c : {Case{"create", EACCES, pc::kDosErrorAccessDenied},
                        Case{"write", ENOSPC, pc::kDosErrorDiskFull},
                        Case{"commit", EIO, pc::kDosErrorAccessDenied},
                        Case{"close", EIO, pc::kDosErrorAccessDenied},
                        Case{"rename", EXDEV, pc::kDosErrorAccessDenied},
                        Case{"delete", EBUSY, pc::kDosErrorAccessDenied}}) {
    // The hook holds c by reference; c outlives the machine, which goes at the end of each pass.
    testsupport::TestPc machine({.hooks = {.file_fault = [&c](std::string_view op) {
                                   return op == c.operation ? c.error : 0;
                                 }}});
    std::string name;
    pc::DosResult results[6];
    results[0] = pc::DosCreateTemporary(name);
    // A failed create gives no handle and no file, so the other steps have nothing to work on.
    if (c.operation != "create") {
      std::uint16_t h = results[0].ax;
      results[1] = pc::DosWrite(h, kBytes);
      results[2] = pc::DosCommit(h);
      results[3] = pc::DosClose(h);
      results[4] = pc::DosRename(name, "KEPT.BIN");
      // After a failed rename the file still has its temporary name; otherwise it is KEPT.BIN by
      // now.
      results[5] = pc::DosDelete(c.operation == "rename" ? name : "KEPT.BIN");
    }
    const std::string operations[6] = {"create", "write", "commit", "close", "rename", "delete"};
    for (int i = 0; i < 6; ++i) {
      if (c.operation == "create" && i > 0) break;
      bool failing = operations[i] == c.operation;
      // Only the injected step may fail: after a failed write, for example, commit, close, rename
      // and delete must still succeed.
      EXPECT_EQ(results[i].carry, failing) << c.operation << " at " << operations[i];
      if (failing) {
        EXPECT_EQ(results[i].ax, c.dos_error) << c.operation;
        // Read after the whole sequence, so it also shows that later successes leave the last
        // error in place.
        EXPECT_EQ(pc::DosFileErrorText(), std::strerror(c.error)) << c.operation;
      }
    }
    // A close that failed still gives its handle back.
    if (c.operation == "close") {
      EXPECT_TRUE(pc::DosClose(results[0].ax).carry);
    }
    // A failed delete leaves KEPT.BIN behind; each pass must start with an empty folder.
    for (const std::string& f : WorkFiles()) std::filesystem::remove(work + "/" + f);
  }
}

}  // namespace
}  // namespace defuser_test
