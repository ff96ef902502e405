// defuser's runs over real diskette and fixed-disk images and memory files: screens, sounds,
// disk requests, the memory patch and the repaired blocks.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "defuser/program.h"
#include "platform/api/console.h"
#include "platform/pc/machine.h"
#include "tests/defuser/fixture.h"
#include "tests/support/machine.h"
#include "tests/support/wait_console.h"

namespace defuser_test {
namespace {

using testsupport::MakeDiskette;
using testsupport::MakeFixedDisk;
using testsupport::ReadSector;

constexpr std::uint8_t kBrightBit = 0x08;

const std::string kTitleRow = std::string(18, ' ') + "R9 Boot Virus Disabler and Bootblock Fixer";

// The 71 cells of dump row r for a block whose first half holds no control characters.
std::string DumpRow(const std::vector<std::uint8_t>& block, int r) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto hex = [](std::uint8_t b) { return std::string{kHex[b >> 4], kHex[b & 15]}; };
  std::string text = "00" + hex(static_cast<std::uint8_t>(16 * r)) + "  ";
  for (int c = 0; c < 16; ++c) text += hex(block[16 * r + c]) + " ";
  text += " ";
  for (int c = 0; c < 16; ++c) text += static_cast<char>(block[16 * r + c]);
  return text;
}

// The heading and the dump rows; `cells` = 54 compares the offsets and the hexadecimal bytes
// only (for a block whose characters move the cursor).
void ExpectDump(const pc::RunResult& r, const std::vector<std::uint8_t>& block,
                std::size_t cells = 71) {
  EXPECT_EQ(r.Row(3), std::string(25, ' ') + "First 256 Bytes of Bootblock");
  for (int row = 0; row < 16; ++row) {
    EXPECT_EQ(Cells(r, 5, 5 + row, cells), DumpRow(block, row).substr(0, cells))
        << "dump row " << row;
  }
}

bool Bright(const pc::RunResult& r, int column, int row) {
  return (r.AttributeAt(column, row) & kBrightBit) != 0;
}

// A block whose first half shows as it is: printable bytes only.
std::vector<std::uint8_t> PrintableBlock() {
  std::vector<std::uint8_t> block(512);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<std::uint8_t>(0x21 + i % 90);
  block[510] = 0x55;
  block[511] = 0xAA;
  return block;
}

class DefuserRunTest : public DefuserTest {};

// ---------------------------------------------------------------------------------------------
// Argument and usage

TEST_F(DefuserRunTest, WrongArgumentsGiveTheUsageTextWithoutTouchingAnything) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  for (std::vector<std::string> tail :
       {std::vector<std::string>{}, {"A"}, {"A:\\"}, {"D:"}, {"Z:"}, {"AB:"}, {"A:B"}, {"1:"}}) {
    std::vector<std::string> args{"--fda", a, "--"};
    args.insert(args.end(), tail.begin(), tail.end());
    pc::RunResult r = Run(args);
    std::string shown = tail.empty() ? "(none)" : tail[0];
    EXPECT_EQ(r.exit_code, 0) << shown;
    EXPECT_EQ(r.Row(1), "Missing or wrong parameter -") << shown;
    EXPECT_EQ(r.Row(2), "Usage = DEFUSER drive:") << shown;
    EXPECT_EQ(r.Row(3), "") << shown;
    EXPECT_TRUE(TraceLines(r, "int13").empty()) << shown;
  }
}

TEST_F(DefuserRunTest, DriveLettersInEitherCaseAreAcceptedAndOnlyTheFirstArgumentCounts) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  std::string b = MakeDiskette(dir, "b.img", 720);
  std::string c = MakeFixedDisk(dir, "c.img", 16);
  struct Case {
    std::vector<std::string> tail;
    std::string drive;  // dl of the boot block read
  };
  for (const Case& k : {Case{{"a:"}, "dl=00"}, Case{{"A:"}, "dl=00"}, Case{{"b:"}, "dl=01"},
                        Case{{"c:"}, "dl=80"}, Case{{"C:", "A:", "/X"}, "dl=80"}}) {
    std::vector<std::string> args{"--fda", a, "--fdb", b, "--hda", c, "--"};
    args.insert(args.end(), k.tail.begin(), k.tail.end());
    pc::RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << k.tail[0];
    EXPECT_EQ(r.Row(1), kTitleRow) << k.tail[0];
    EXPECT_FALSE(Bright(r, 19, 1));
    std::vector<std::string> reads = TraceLines(r, "int13 ah=02");
    ASSERT_EQ(reads.size(), 1u) << k.tail[0];
    EXPECT_NE(reads[0].find("al=01 ch=00 cl=01 dh=00 " + k.drive), std::string::npos) << reads[0];
    EXPECT_EQ(Cells(r, 23, 23, 32), "This disk is not infected by R9.") << k.tail[0];
  }
}

// ---------------------------------------------------------------------------------------------
// The dump

TEST_F(DefuserRunTest, DumpShowsTheFirstHalfOfTheBlockInHexAndAsCharacters) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  std::vector<std::uint8_t> block = PrintableBlock();
  testsupport::WriteSector(a, 0, block);
  pc::RunResult r = Run({"--fda", a, "A:"});
  EXPECT_EQ(r.exit_code, 0);
  ExpectDump(r, block);
  EXPECT_FALSE(Bright(r, 26, 3));
  EXPECT_FALSE(Bright(r, 60, 5));
  EXPECT_EQ(r.Row(21), "");
}

TEST_F(DefuserRunTest, DumpCharactersPassControlCodesToTheConsoleButBellAndReturn) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  std::vector<std::uint8_t> block = PrintableBlock();
  // Row 1: a backspace takes the next character one column back; a bell and a carriage return
  // show as dots; a zero byte is a blank glyph.
  const std::uint8_t row1[16] = {'a', 'b', 0x08, 'c', 0x07, 0x0D, 0x00, 'd',
                                 'e', 'f', 'g',  'h', 'i',  'j',  'k',  'l'};
  std::copy(std::begin(row1), std::end(row1), block.begin() + 16);
  // Row 15, the last: a line feed takes the rest of the row down to screen row 21.
  const std::uint8_t row15[16] = {'m', 'n', 'o', 0x0A, 'p', 'q', 'r', 's',
                                  't', 'u', 'v', 'w',  'x', 'y', 'z', '!'};
  std::copy(std::begin(row15), std::end(row15), block.begin() + 240);
  testsupport::WriteSector(a, 0, block);

  pc::RunResult r = Run({"--fda", a, "A:"});
  EXPECT_EQ(r.exit_code, 0);
  std::string hex1 = Cells(r, 11, 6, 48);
  EXPECT_EQ(hex1.substr(0, 24), "61 62 08 63 07 0D 00 64 ");
  std::string chars1 = Cells(r, 60, 6, 16);
  EXPECT_EQ(chars1, std::string("ac..") + '\0' + "defghijkl  ");
  EXPECT_EQ(r.bells, 0);
  EXPECT_EQ(Cells(r, 60, 20, 4), "mno ");
  EXPECT_EQ(Cells(r, 63, 21, 12), "pqrstuvwxyz!");
  EXPECT_EQ(r.CharAt(62, 21), ' ');
  // The next line after the dump begins below where the line feed left the cursor.
  EXPECT_EQ(Cells(r, 23, 23, 32), "This disk is not infected by R9.");
}

// ---------------------------------------------------------------------------------------------
// The disk check

TEST_F(DefuserRunTest, ABlockOffTheSignatureInAnyOneByteIsClean) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  for (std::size_t i = 0; i < defuser::DiskSignature.size(); ++i) {
    std::vector<std::uint8_t> block = inf.infected;
    block[62 + i] ^= 0x01;
    testsupport::WriteSector(a, 0, block);
    pc::RunResult r = Run({"--fda", a, "A:"});
    EXPECT_EQ(r.exit_code, 0) << i;
    EXPECT_EQ(Cells(r, 23, 23, 32), "This disk is not infected by R9.") << i;
    EXPECT_TRUE(r.tones.empty()) << i;
  }
}

TEST_F(DefuserRunTest, InfectedBlockSoundsTheRisingAlarmAndAsks) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  PlantR9(a, Chs{39, 1, 7}, k360K);
  pc::RunResult r = Run({"--fda", a, "--keys", "N", "A:"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.Row(23), std::string(20, ' ') + "Your disk is infected by the R9 virus!");
  EXPECT_TRUE(Bright(r, 21, 23));
  EXPECT_TRUE(Bright(r, 58, 23));
  EXPECT_EQ(Cells(r, 24, 24, 31), "Do you want to get it killed ? ");
  EXPECT_FALSE(Bright(r, 24, 24));
  // Five sweeps of 1981 frequencies, 20 Hz up to 2000 Hz, the four settings of each one tone.
  ASSERT_EQ(r.tones.size(), 5u * 1981u);
  EXPECT_EQ(r.tones.front().frequency_hz, 20u);
  EXPECT_EQ(r.tones[1980].frequency_hz, 2000u);
  EXPECT_EQ(r.tones[1981].frequency_hz, 20u);
  EXPECT_EQ(r.tones.back().frequency_hz, 2000u);
  std::uint64_t alarm_ms = r.tones.back().start_ms + r.tones.back().length_ms;
  EXPECT_EQ(alarm_ms, 5u * 1981u * 4u / 20u);  // 50 us a setting
}

// ---------------------------------------------------------------------------------------------
// Killing the virus

struct KillCase {
  std::string name;
  bool fixed;
  Chs hidden;
};

class KillTest : public DefuserTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KillTest, RebuildsTheBlockFromTheHiddenSectorWritesItAndKeepsTheInfectedOne) {
  const KillCase& k = GetParam();
  std::string image = k.fixed ? MakeFixedDisk(dir, "c.img", 160) : MakeDiskette(dir, "a.img", 360);
  DiskShape shape = k.fixed ? kFixed : k360K;
  Infection inf = PlantR9(image, k.hidden, shape);
  std::vector<std::string> args =
      k.fixed
          ? std::vector<std::string>{"--hda", image, "--hda-chs", "325,16,63", "--keys", "yy", "C:"}
          : std::vector<std::string>{"--fda", image, "--keys", "Yy", "A:"};
  pc::RunResult r = Run(args);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;

  EXPECT_EQ(ReadSector(image, 0), inf.clean);
  EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), inf.infected);
  EXPECT_EQ(WorkFiles(), std::vector<std::string>{"BOOT.VIR"});

  // The hidden sector is read at the address as stored, cylinder bits in CL included.
  char want[64];
  std::snprintf(want, sizeof want, "int13 ah=02 al=01 ch=%02X cl=%02X dh=%02X dl=%02X",
                inf.infected[79], inf.infected[78], inf.infected[82], k.fixed ? 0x80 : 0x00);
  std::vector<std::string> reads = TraceLines(r, "int13 ah=02");
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].rfind(want, 0), 0u) << reads[1] << " vs " << want;
  std::vector<std::string> writes = TraceLines(r, "int13 ah=03");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].find("ch=00 cl=01 dh=00"), std::string::npos) << writes[0];
  EXPECT_NE(writes[0].find("cf=0"), std::string::npos) << writes[0];

  EXPECT_EQ(r.Row(23), std::string(29, ' ') + "The virus is killed.");
  EXPECT_TRUE(Bright(r, 30, 23));
  EXPECT_EQ(r.Row(24), "");
  // The closing sound: 800 tones of 1 ms, 50 to 3049 Hz.
  ASSERT_GE(r.tones.size(), 800u);
  std::vector<pc::Tone> closing(r.tones.end() - 800, r.tones.end());
  for (const pc::Tone& t : closing) {
    EXPECT_GE(t.frequency_hz, 50u);
    EXPECT_LE(t.frequency_hz, 3049u);
    EXPECT_EQ(t.length_ms, 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HiddenSectors, KillTest,
    ::testing::Values(KillCase{"DisketteLastCylinder", false, Chs{39, 1, 7}},
                      KillCase{"DisketteSameTrack", false, Chs{0, 0, 9}},
                      KillCase{"DisketteOtherHead", false, Chs{0, 1, 3}},
                      KillCase{"FixedDiskFirstTrack", true, Chs{0, 0, 7}},
                      KillCase{"FixedDiskCylinderBitsInCl", true, Chs{300, 5, 17}}),
    [](const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; });

TEST_F(DefuserRunTest, TheRebuiltBlockIsShownAndDecliningWritesNothing) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  pc::RunResult r = Run({"--fda", a, "--keys", "Yn", "A:"});
  EXPECT_EQ(r.exit_code, 0);
  // mkfs.fat's message holds line ends that move the cursor: the hexadecimal part is exact.
  ExpectDump(r, inf.clean, 54);
  EXPECT_EQ(Cells(r, 7, 23, 67),
            "This is the new bootblock to be written. Do you want to write it ? ");
  EXPECT_TRUE(Bright(r, 7, 23));
  EXPECT_TRUE(Bright(r, 72, 23));
  EXPECT_EQ(r.Row(24), "");
  EXPECT_EQ(ReadSector(a, 0), inf.infected);
  EXPECT_TRUE(TraceLines(r, "int13 ah=03").empty());
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DefuserRunTest, DecliningTheKillReadsNothingMoreAndWritesNothing) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  for (std::string key : {"N", "{Esc}", "{F1}", "{Enter}"}) {
    pc::RunResult r = Run({"--fda", a, "--keys", key, "A:"});
    EXPECT_EQ(r.exit_code, 0) << key;
    EXPECT_EQ(TraceLines(r, "int13").size(), 1u) << key;
    EXPECT_EQ(ReadSector(a, 0), inf.infected) << key;
    EXPECT_TRUE(WorkFiles().empty()) << key;
  }
}

TEST_F(DefuserRunTest, AnUnreadableHiddenSectorStopsTheRebuild) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  inf.infected[79] = 60;  // past the 40 cylinders of the diskette
  testsupport::WriteSector(a, 0, inf.infected);
  pc::RunResult r = Run({"--fda", a, "--keys", "Y", "A:"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> hidden = TraceLines(r, "ch=3C");
  EXPECT_EQ(hidden.size(), 5u);
  EXPECT_NE(r.Row(23).find("Cannot read the hidden sector (BIOS status 04h)"), std::string::npos)
      << r.Row(23);
  EXPECT_EQ(r.Row(24), "");
  EXPECT_EQ(ReadSector(a, 0), inf.infected);
  EXPECT_TRUE(TraceLines(r, "int13 ah=03").empty());
  EXPECT_TRUE(WorkFiles().empty());
}

TEST_F(DefuserRunTest, AnEmptyDriveIsTriedFiveTimesAndTheDiskPartIsSkipped) {
  pc::RunResult r = Run({"B:"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> reads = TraceLines(r, "int13 ah=02");
  EXPECT_EQ(reads.size(), 5u);
  for (const std::string& line : reads) EXPECT_NE(line.find("dl=01"), std::string::npos) << line;
  EXPECT_NE(r.Row(3).find("The bootblock cannot be read (BIOS status 80h)"), std::string::npos)
      << r.Row(3);
  EXPECT_EQ(r.Row(5), "");
  EXPECT_EQ(r.Row(23), "");
}

// ---------------------------------------------------------------------------------------------
// The write-protect dialogue

TEST_F(DefuserRunTest, WriteProtectedDisketteEscLeavesDiskAndDirectoryUntouched) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  chmod(a.c_str(), 0444);
  pc::RunResult r = Run({"--fda", a, "--keys", "YY{Esc}", "A:"});
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> writes = TraceLines(r, "int13 ah=03");
  ASSERT_EQ(writes.size(), 1u);  // a write-protect report is not repeated
  EXPECT_NE(writes[0].find("cf=1 ah=03"), std::string::npos) << writes[0];
  EXPECT_EQ(r.Row(24), "");
  EXPECT_EQ(ReadSector(a, 0), inf.infected);
  EXPECT_TRUE(WorkFiles().empty());
  // The 300 Hz tone of 400 ms is the last sound.
  ASSERT_FALSE(r.tones.empty());
  EXPECT_EQ(r.tones.back().frequency_hz, 300u);
  EXPECT_EQ(r.tones.back().length_ms, 400u);
  EXPECT_NE(r.Row(23).find("This is the new bootblock"), std::string::npos);
}

TEST_F(DefuserRunTest, WriteProtectPromptShowsItsMessageAndRetriesOnAnyKey) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  chmod(a.c_str(), 0444);
  int prompts = 0;
  std::string prompt_row;
  OnKeyWait([&](const std::string& screen) {
    if (screen.find("Disk is write protected. Press any key to retry") == std::string::npos) {
      return;
    }
    ++prompts;
    // The user removes the protection at the second report.
    if (prompts == 2) chmod(a.c_str(), 0644);
  });
  // {0x1B} would be Esc; "e" and the two-part code of F1 are not.
  pc::RunResult r = Run({"--fda", a, "--keys", "YYe{F1}", "A:"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(prompts, 2);
  std::vector<std::string> writes = TraceLines(r, "int13 ah=03");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_NE(writes[0].find("cf=1 ah=03"), std::string::npos) << writes[0];
  EXPECT_NE(writes[1].find("cf=1 ah=03"), std::string::npos) << writes[1];
  EXPECT_NE(writes[2].find("cf=0"), std::string::npos) << writes[2];
  EXPECT_EQ(ReadSector(a, 0), inf.clean);
  EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), inf.infected);
  EXPECT_EQ(r.Row(23), std::string(29, ' ') + "The virus is killed.");
}

TEST_F(DefuserRunTest, WriteProtectMessageStandsAtItsPlaceWhileTheProgramWaits) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  PlantR9(a, Chs{39, 1, 7}, k360K);
  chmod(a.c_str(), 0444);
  pc::RunResult r = Run({"--fda", a, "--keys", "YY", "A:"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(24), std::string(7, ' ') +
                           "Disk is write protected. Press any key to retry, Esc to cancel.");
  EXPECT_FALSE(Bright(r, 8, 24));
  EXPECT_TRUE(WorkFiles().empty());  // the pending backup went with the run
}

TEST_F(DefuserRunTest, CtrlBreakAtTheWriteProtectPromptEndsWith255AndLeavesNoFile) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  chmod(a.c_str(), 0444);
  pc::RunResult r = Run({"--fda", a, "--keys", "YY{Ctrl-Break}", "A:"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(ReadSector(a, 0), inf.infected);
  EXPECT_TRUE(WorkFiles().empty());
}

// ---------------------------------------------------------------------------------------------
// The resident copy

TEST_F(DefuserRunTest, AResidentCopySoundsTheFallingAlarmAndAsks) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  pc::RunResult r = Run({"--memory", mem, "--fda", a, "--keys", "n", "A:"});
  EXPECT_EQ(r.exit_code, 0);
  ExpectDump(r, ReadSector(a, 0), 54);
  EXPECT_EQ(r.Row(23), std::string(16, ' ') + "The R9 virus is resident in memory and active!");
  EXPECT_TRUE(Bright(r, 17, 23));
  EXPECT_TRUE(Bright(r, 62, 23));
  EXPECT_EQ(r.Row(24),
            "    The disk bootblock cannot be restored unless the virus is deactivated.");
  EXPECT_FALSE(Bright(r, 5, 24));
  // Five sweeps of 1961 frequencies, 2000 Hz down to 40 Hz.
  ASSERT_EQ(r.tones.size(), 5u * 1961u);
  EXPECT_EQ(r.tones.front().frequency_hz, 2000u);
  EXPECT_EQ(r.tones[1960].frequency_hz, 40u);
  EXPECT_EQ(r.tones.back().frequency_hz, 40u);
  // Refused: nothing patched, and the disk not looked at beyond the block already read.
  EXPECT_EQ(
      ReadBytes(mem, SignatureLinear(639), 8),
      std::vector<std::uint8_t>(defuser::MemorySignature.begin(), defuser::MemorySignature.end()));
  EXPECT_TRUE(TraceLines(r, "mem").empty());
  EXPECT_EQ(TraceLines(r, "int13").size(), 1u);
}

// A dump cut below the top of memory shows no copy where it holds no bytes: the screen's "clean"
// covers only what the dump holds, and stderr says so.
TEST_F(DefuserRunTest, AMemoryImageEndingBelowTheTopOfMemoryIsNamedOnStderr) {
  std::string a = MakeDiskette(dir, "a.img", 360);
  struct Case {
    std::uint32_t size;
    bool told;
  };
  for (const Case& c : {Case{512 * 1024, true}, Case{kMiB, false}}) {
    std::string mem = MakeMemory(dir, "mem.bin", 639, false, c.size);
    pc::RunResult r = Run({"--memory", mem, "--fda", a, "--keys", "N", "A:"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.stderr_text.find("the memory image holds 524288 bytes, less than the 639 KB of "
                                 "base memory the BIOS reports") != std::string::npos,
              c.told)
        << r.stderr_text;
  }
}

TEST_F(DefuserRunTest, TheQuestionIsShownAtItsPlaceBeforeTheKey) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  pc::RunResult r = Run({"--memory", mem, "--fda", a, "A:"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.Row(24), std::string(24, ' ') + "Do you want to disable it ?");
  EXPECT_FALSE(Bright(r, 25, 24));
}

TEST_F(DefuserRunTest, YesPatchesTheCopyInOneStoreAndTheDiskPartFollows) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  pc::RunResult r = Run({"--memory", mem, "--fda", a, "--keys", "yN", "A:"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  std::vector<std::string> stores = TraceLines(r, "mem");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_NE(stores[0].find("mem cas 9FC0:00D8"), std::string::npos) << stores[0];
  EXPECT_NE(stores[0].find("stored"), std::string::npos) << stores[0];
  // The disk part: the infected block, read before the patch, is still what is looked at.
  EXPECT_EQ(r.Row(23), std::string(20, ' ') + "Your disk is infected by the R9 virus!");
  EXPECT_EQ(Cells(r, 24, 24, 31), "Do you want to get it killed ? ");
  EXPECT_EQ(r.Row(22), "");
  EXPECT_EQ(TraceLines(r, "int13").size(), 1u);
  EXPECT_EQ(ReadSector(a, 0), inf.infected);
}

TEST_F(DefuserRunTest, ThePatchIsConfirmedOnRow24BeforeTheRowsAreCleared) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  testsupport::TestPc machine({.drives = testsupport::Drives({.fda = a}),
                               .memory = mem,
                               .console = {.keys = "Y"},
                               .program_path = "C:\\DEFUSER.EXE"});
  // The alarms' pacing waits of 1 ms are not what this looks for.
  auto& console = machine.WrapConsole<testsupport::WaitWatchingConsole>(/*min_ms=*/2u);
  EXPECT_EQ(machine.Run(kDefuserProgram.entry, "A:"), 0);
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  ASSERT_EQ(console.waits.size(), 1u);
  EXPECT_EQ(console.waits[0].Row(23),
            std::string(16, ' ') + "The R9 virus is resident in memory and active!");
  EXPECT_EQ(console.waits[0].Row(24),
            "The virus is still in the memory but it is disabled and cannot spread anymore..");
  // Then both rows go, and the disk part has them.
  EXPECT_EQ(console.Row(23), std::string(22, ' ') + "This disk is not infected by R9.");
  EXPECT_EQ(console.Row(24), "");
}

TEST_F(DefuserRunTest, ACopyThatChangedWhileTheUserReadIsNotPatched) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  const std::vector<std::uint8_t> moved{0xEA, 0x00, 0x7C, 0x00, 0x00, 0x90, 0x90, 0x90};
  OnKeyWait([&](const std::string& screen) {
    // The running machine rewrites the copy's entry while the question is on the screen.
    if (screen.find("Do you want to disable it ?") != std::string::npos) {
      WriteBytes(mem, SignatureLinear(639), moved);
    }
  });
  pc::RunResult r = Run({"--memory", mem, "--fda", a, "--keys", "Y", "A:"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), moved);
  EXPECT_TRUE(TraceLines(r, "stored").empty());
  EXPECT_NE(
      r.Row(22).find("The virus code in memory changed before the patch: nothing was written."),
      std::string::npos)
      << r.Row(22);
  EXPECT_FALSE(Bright(r, 10, 22));
  EXPECT_EQ(Cells(r, 23, 23, 32), "This disk is not infected by R9.");
  EXPECT_EQ(r.Row(24), "");
}

TEST_F(DefuserRunTest, AMemoryImageThatRefusesTheStoreIsNotPatchedAndSaysSo) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // A dump the user may not write is mapped read-only: an unprivileged user runs the binary.
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  chmod(dir.path().c_str(), 0755);
  chmod(a.c_str(), 0644);
  chmod(mem.c_str(), 0444);
  std::string bin = testsupport::ProgramPath("defuser");
  const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  testsupport::CommandResult probe =
      testsupport::Run(as_nobody + "test -x " + testsupport::Quote(bin));
  if (probe.exit_code != 0) GTEST_SKIP() << "the unprivileged user cannot run " << bin;
  testsupport::CommandResult r =
      testsupport::Run("cd " + testsupport::Quote(work) + " && " + as_nobody +
                       testsupport::Quote(bin) + " --memory " + testsupport::Quote(mem) +
                       " --fda " + testsupport::Quote(a) + " --keys Y A: </dev/null");
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(
      r.output.find("    The virus code in memory could not be patched: nothing was written."),
      std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("The virus is still in the memory"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("This disk is not infected by R9."), std::string::npos) << r.output;
  EXPECT_EQ(
      ReadBytes(mem, SignatureLinear(639), 8),
      std::vector<std::uint8_t>(defuser::MemorySignature.begin(), defuser::MemorySignature.end()));
}

TEST_F(DefuserRunTest, TheCopyIsLookedForJustBelowTheMemoryTheBiosReports) {
  struct Case {
    std::string name;
    std::uint16_t image_kb;    // the word at 0040:0013
    std::string memory_kb;     // --memory-kb, or empty
    std::uint16_t planted_kb;  // where the copy lies
    std::uint32_t size;        // of the memory file
    int flipped;               // a byte of the signature changed, or -1
    bool resident;
  };
  const std::vector<Case> cases{
      {"639 from the image", 639, "", 639, kMiB, -1, true},
      {"639 from --memory-kb", 640, "639", 639, kMiB, -1, true},
      {"640 KB finds nothing", 640, "", 639, kMiB, -1, false},
      {"512 KB", 512, "", 512, kMiB, -1, true},
      {"short image", 639, "", 639, SignatureLinear(639) + 4, -1, false},
      {"first byte off", 639, "", 639, kMiB, 0, false},
      {"middle byte off", 639, "", 639, kMiB, 4, false},
      {"last byte off", 639, "", 639, kMiB, 7, false},
  };
  std::string a = MakeDiskette(dir, "a.img", 360);
  for (const Case& c : cases) {
    std::string mem = MakeMemory(dir, "mem.bin", c.image_kb, false, c.size);
    std::vector<std::uint8_t> code(defuser::MemorySignature.begin(),
                                   defuser::MemorySignature.end());
    if (c.flipped >= 0) code[c.flipped] ^= 0x80;
    std::uint32_t at = SignatureLinear(c.planted_kb);
    code.resize(std::min<std::size_t>(8, c.size - at));
    WriteBytes(mem, at, code);
    std::vector<std::string> args{"--memory", mem, "--fda", a, "--keys", "N"};
    if (!c.memory_kb.empty()) args.insert(args.end(), {"--memory-kb", c.memory_kb});
    args.push_back("A:");
    pc::RunResult r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.Row(23).find("The R9 virus is resident") != std::string::npos, c.resident)
        << c.name << ": " << r.Row(23);
    EXPECT_EQ(r.tones.empty(), !c.resident) << c.name;
    if (!c.resident) {
      EXPECT_EQ(Cells(r, 23, 23, 32), "This disk is not infected by R9.") << c.name;
    }
  }
}

TEST_F(DefuserRunTest, TheResidentCheckRunsWhenTheBlockCannotBeRead) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  pc::RunResult r = Run({"--memory", mem, "--keys", "Y", "B:"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  EXPECT_EQ(TraceLines(r, "int13").size(), 5u);
  EXPECT_NE(r.Row(3).find("cannot be read"), std::string::npos);
  EXPECT_EQ(r.Row(23), "");
  EXPECT_EQ(r.Row(24), "");
}

TEST_F(DefuserRunTest, CtrlBreakAtTheQuestionEndsWith255AndPatchesNothing) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  pc::RunResult r = Run({"--memory", mem, "--fda", a, "--keys", "{Ctrl-Break}Y", "A:"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.stdout_text.find("^C"), std::string::npos);
  EXPECT_EQ(
      ReadBytes(mem, SignatureLinear(639), 8),
      std::vector<std::uint8_t>(defuser::MemorySignature.begin(), defuser::MemorySignature.end()));
  EXPECT_TRUE(TraceLines(r, "mem").empty());
}

TEST_F(DefuserRunTest, CtrlBreakAfterThePatchEndsWith255AndThePatchStays) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  Infection inf = PlantR9(a, Chs{39, 1, 7}, k360K);
  pc::RunResult r = Run({"--memory", mem, "--fda", a, "--keys", "Y{Ctrl-Break}", "A:"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_NE(r.stdout_text.find("^C"), std::string::npos);
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  EXPECT_EQ(ReadSector(a, 0), inf.infected);
}

TEST_F(DefuserRunTest, AllTogetherOnTheFixedDisk) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string c = MakeFixedDisk(dir, "c.img", 16);
  Infection inf = PlantR9(c, Chs{1, 2, 5}, kFixed);
  pc::RunResult r =
      Run({"--memory", mem, "--hda", c, "--hda-chs", "32,16,63", "--keys", "YYY", "C:"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(ReadBytes(mem, SignatureLinear(639), 8), Patched());
  EXPECT_EQ(ReadSector(c, 0), inf.clean);
  EXPECT_EQ(testsupport::ReadFile(work + "/BOOT.VIR"), inf.infected);
  EXPECT_EQ(r.Row(23), std::string(29, ' ') + "The virus is killed.");
}

// ---------------------------------------------------------------------------------------------
// Stress: a reader of the live memory never sees half a patch.

TEST_F(DefuserRunTest, StressAConcurrentReaderSeesTheOldCodeOrTheWholePatch) {
  std::string mem = MakeMemory(dir, "mem.bin", 639, true);
  std::string a = MakeDiskette(dir, "a.img", 360);
  int fd = open(mem.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* map = mmap(nullptr, kMiB, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* word =
      reinterpret_cast<std::uint64_t*>(static_cast<std::uint8_t*>(map) + SignatureLinear(639));
  std::uint64_t old_code = 0, new_code = 0;
  std::memcpy(&old_code, defuser::MemorySignature.data(), 8);
  std::vector<std::uint8_t> patched = Patched();
  std::memcpy(&new_code, patched.data(), 8);

  std::atomic<bool> stop{false};
  std::atomic<long> torn{0}, seen_old{0}, seen_new{0};
  std::thread reader([&] {
    std::atomic_ref<std::uint64_t> live(*word);
    while (!stop.load(std::memory_order_relaxed)) {
      std::uint64_t v = live.load();
      if (v == old_code) {
        ++seen_old;
      } else if (v == new_code) {
        ++seen_new;
      } else {
        ++torn;
      }
    }
  });
  constexpr int kRuns = 40;
  for (int i = 0; i < kRuns; ++i) {
    std::atomic_ref<std::uint64_t>(*word).store(old_code);
    pc::RunResult r = Run({"--memory", mem, "--fda", a, "--keys", "Y", "A:"});
    EXPECT_EQ(r.exit_code, 0);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(std::atomic_ref<std::uint64_t>(*word).load(), new_code);
  munmap(map, kMiB);
  close(fd);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(seen_old.load() + seen_new.load(), 0);
}

}  // namespace
}  // namespace defuser_test
