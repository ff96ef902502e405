// The command line and run flow: usage, listing, refused letters and drives, which drive is
// scanned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/trawler/trawler_test_util.h"

namespace trawler::testing {
namespace {

using testsupport::TempDir;

// Runs trawler with various DOS command words and compares its screen, row by row, with the text
// expected for them. The usage rows are fixed text, while the listing rows are built from the
// virus table, and both are checked by one parameterized test that also covers refused letters. A
// second parameterized test plants a signature on the diskette only, so that the screen tells
// which drive was scanned. The last two tests cover a substituted drive, which is refused before
// any scan, and the built binary started through a shell.
const std::vector<std::string> kUsageRows = {
    "",
    "Usage :      TRAWLER d: [/L]",
    "  d:  drive letter to be scanned",
    "  /L  switch to list all the viruses",
    "",
    "Example :  TRAWLER C:",
    "  searches drive C: for boot & partition viruses and removes",
    "  the virus if user confirmes the operation.",
    "",
};

// Built from VirusTable, so a new table row changes the expected listing without an edit here.
std::vector<std::string> ListingRows() {
  std::vector<std::string> rows = {"LIST OF VIRUSES:", RuleRow()};
  for (std::size_t i = 0; i < VirusTable.size(); ++i) {
    std::string number = std::to_string(i + 1);
    // Right-aligns the number in four columns: 5 gives "   5 - " and 15 gives "  15 - ". The
    // subtraction is unsigned and holds for numbers of up to four digits.
    rows.push_back(std::string(4 - number.size(), ' ') + number + " - " +
                   std::string(VirusTable[i].Name.view()));
  }
  // The blank row on which the cursor is left after the list.
  rows.push_back("");
  return rows;
}

struct FlowCase {
  const char* name;
  std::vector<std::string> words;  // the DOS command line
  // An unscoped enum inside the struct, so its values are written FlowCase::Usage and so on.
  enum { Usage, Listing, Invalid } outcome;
};

class CommandLine : public ::testing::TestWithParam<FlowCase> {};

TEST_P(CommandLine, TitleThenOutcome) {
  // What follows -- goes to the DOS program as its command words and is not read as an option of
  // the host.
  std::vector<std::string> args = {"--"};
  args.insert(args.end(), GetParam().words.begin(), GetParam().words.end());
  const pc::RunResult r = Trawler(args);
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_EQ(Rows(r, 1, 3), (std::vector<std::string>{"", kTitleRow, RuleRow()})) << Screen(r);
  std::vector<std::string> expected;
  switch (GetParam().outcome) {
    case FlowCase::Usage:
      expected = kUsageRows;
      break;
    case FlowCase::Listing:
      expected = ListingRows();
      break;
    case FlowCase::Invalid:
      expected = {"Drive Letter is invalid.", ""};
      break;
  }
  // Output starts on row 4, below the title. With the two rows of Invalid this compares rows 4 to
  // 5, expects the cursor on row 5, and wants row 6 empty; the nine usage rows end on row 12.
  EXPECT_EQ(Rows(r, 4, 3 + static_cast<int>(expected.size())), expected) << Screen(r);
  EXPECT_EQ(r.cursor_row, 3 + static_cast<int>(expected.size())) << Screen(r);
  EXPECT_EQ(r.Row(4 + static_cast<int>(expected.size())), "");
}

// A first word that is not exactly /L or /l needs a colon as its second character, or the usage
// text appears. With the colon in place the letter is judged: F: and 1: are refused there.
INSTANTIATE_TEST_SUITE_P(Words, CommandLine,
                         ::testing::Values(FlowCase{"NoWord", {}, FlowCase::Usage},
                                           FlowCase{"ListUpper", {"/L"}, FlowCase::Listing},
                                           FlowCase{"ListLower", {"/l"}, FlowCase::Listing},
                                           FlowCase{
                                               "ListWithMore", {"/l", "A:"}, FlowCase::Listing},
                                           FlowCase{"ListWord", {"/LIST"}, FlowCase::Usage},
                                           FlowCase{"LetterWithoutColon", {"C"}, FlowCase::Usage},
                                           FlowCase{"ColonFirst", {":C"}, FlowCase::Usage},
                                           FlowCase{"LetterF", {"F:"}, FlowCase::Invalid},
                                           FlowCase{"Digit", {"1:"}, FlowCase::Invalid},
                                           // Upper-cased in the Turkish way, i is not I.
                                           FlowCase{"SmallI", {"i:"}, FlowCase::Invalid}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which drive is scanned: the first two characters of the first word decide.
struct DriveCase {
  const char* name;
  std::vector<std::string> words;
  const char* analyzed;  // the row the boot record scan shows
};

class ScannedDrive : public ::testing::TestWithParam<DriveCase> {};

TEST_P(ScannedDrive, FirstTwoCharactersDecide) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  const std::string floppy = testsupport::MakeDiskette(dir, "a.img", 720);
  // A signature on the diskette only, so the drive scanned shows.
  Plant(floppy, 0, kPlantOffset, SignatureBytes(12));
  // The N answers the question raised by the infected diskette. On the fixed disk nothing is
  // found, so the key stays unused.
  std::vector<std::string> args = {"--hda", disk, "--fda", floppy, "--keys", "N", "--"};
  args.insert(args.end(), GetParam().words.begin(), GetParam().words.end());
  const pc::RunResult r = Trawler(args);
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_NE(r.stdout_text.find(GetParam().analyzed), std::string::npos) << Screen(r);
}

// A path after the colon does not matter, and /L in second place does not ask for the listing,
// unlike /L in first place.
INSTANTIATE_TEST_SUITE_P(
    Words, ScannedDrive,
    ::testing::Values(
        DriveCase{"LowerCase", {"c:"}, "Scanning Partition Record...  OK"},
        DriveCase{"WithPath", {"C:\\DOS\\X"}, "Scanning Partition Record...  OK"},
        DriveCase{"SecondWordIgnored", {"A:", "/L"}, "  - Stoned Virus found in boot sector"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PhysicalDrives, SubstitutedDriveIsRefused) {
  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  const auto before = Digest(disk);
  // D: is made a substitute for C:, so the letter exists but stands for no disk of its own.
  const pc::RunResult r = Trawler({"--hda", disk, "--subst", "D:=C:", "--", "D:"});
  EXPECT_EQ(r.exit_code, 0) << Screen(r);
  EXPECT_EQ(Rows(r, 4, 5),
            (std::vector<std::string>{"This program can be run on physical drives.", ""}))
      << Screen(r);
  EXPECT_EQ(r.bells, 1);
  // The refusal has to come before the first record is read, not after a scan.
  EXPECT_EQ(r.stdout_text.find("Scanning"), std::string::npos);
  EXPECT_EQ(Digest(disk), before);
}

// The real binary, as a user starts it.
TEST(Binary, ListsAndScans) {
  // Goes through the shell and the installed options instead of the in-process runner. Input comes
  // from /dev/null, so answers can come from --keys alone.
  const std::string program = testsupport::ProgramPath("trawler");
  testsupport::CommandResult list =
      testsupport::Run(testsupport::Quote(program) + " /L </dev/null");
  EXPECT_EQ(list.exit_code, 0) << list.output;
  EXPECT_NE(list.output.find("  15 - Root Directory Virus"), std::string::npos) << list.output;

  TempDir dir;
  const std::string disk = testsupport::MakeFixedDisk(dir, "c.img", 16);
  Plant(disk, 0, kPlantOffset, SignatureBytes(12));
  testsupport::CommandResult scan =
      testsupport::Run(testsupport::Quote(program) + " --hda " + testsupport::Quote(disk) +
                       " --keys YC C: </dev/null");
  EXPECT_EQ(scan.exit_code, 0) << scan.output;
  EXPECT_NE(scan.output.find("  # Partition record is repaired."), std::string::npos)
      << scan.output;
  // No keys are given this time: the repaired disk must raise no question. It also shows that the
  // record written by the repair does not itself match a signature in the table.
  testsupport::CommandResult again = testsupport::Run(testsupport::Quote(program) + " --hda " +
                                                      testsupport::Quote(disk) + " C: </dev/null");
  EXPECT_NE(again.output.find("No \"known\" viruses are found."), std::string::npos)
      << again.output;
}

}  // namespace
}  // namespace trawler::testing
