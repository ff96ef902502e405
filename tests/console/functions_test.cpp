// The console services of platform/api/console.h on a machine, and a small program run through the
// host the way the three programs are.
#include <gtest/gtest.h>

#include <string>

#include "platform/api/console.h"
#include "platform/api/program.h"
#include "tests/console/console_fixture.h"
#include "tests/support/machine.h"

namespace {

using consoletest::RowBytes;

// A machine with nothing but a scripted console.
struct ConsoleMachine {
  explicit ConsoleMachine(const std::string& keys = "") : test_pc({.console = {.keys = keys}}) {}
  testsupport::TestPc test_pc;
  const pc::ConsoleDevice& console() { return *test_pc->console; }
};

// The expected text holds the padding as well as the digits.
struct NumberCase {
  long value;
  int width;
  std::string text;
};

class WriteNumberTest : public testing::TestWithParam<NumberCase> {};

// The brackets make the padding visible: the closing one shows that no blank follows the number,
// which the trimming in RowBytes would otherwise hide.
TEST_P(WriteNumberTest, RightAlignsWithBlanksAndNeverCuts) {
  ConsoleMachine m;
  pc::WriteChar('[');
  pc::WriteNumber(GetParam().value, GetParam().width);
  pc::WriteChar(']');
  EXPECT_EQ(RowBytes(m.console(), 1), "[" + GetParam().text + "]");
}

// The width is a minimum and the sign counts towards it: -7 in 4 columns gets two blanks, while
// 12345 in 3 columns is written whole. A width of 0 or below adds no padding.
INSTANTIATE_TEST_SUITE_P(Widths, WriteNumberTest,
                         testing::Values(NumberCase{42, 5, "   42"}, NumberCase{7, 1, "7"},
                                         NumberCase{0, 3, "  0"}, NumberCase{12345, 3, "12345"},
                                         NumberCase{-7, 4, "  -7"}, NumberCase{-123, 2, "-123"},
                                         NumberCase{255, 0, "255"}, NumberCase{9, -2, "9"},
                                         NumberCase{2147483647L, 12, "  2147483647"}));

// Starting at column 10 makes the two halves of the line end separately visible: column 1 comes
// from the carriage return and row 4 from the line feed. The bell at the end is counted but takes
// no cell and leaves the cursor on row 5.
TEST(ConsoleFunctionsTest, WriteLineEndsWithCarriageReturnAndLineFeed) {
  ConsoleMachine m;
  pc::GotoXY(10, 3);
  pc::WriteLine("Analyzing C: ...");
  EXPECT_EQ(m.console().cursor_column(), 1);
  EXPECT_EQ(m.console().cursor_row(), 4);
  pc::WriteText("ab");
  pc::EndLine();
  pc::WriteText("\x07");
  EXPECT_EQ(RowBytes(m.console(), 3), "         Analyzing C: ...");
  EXPECT_EQ(RowBytes(m.console(), 4), "ab");
  EXPECT_EQ(m.console().cursor_row(), 5);
  EXPECT_EQ(m.console().bells(), 1);
}

TEST(ConsoleFunctionsTest, BrightAndNormalChangeLaterOutputOnly) {
  ConsoleMachine m;
  pc::ConsoleStartup();
  pc::WriteText("a");
  pc::Bright();
  pc::WriteText("b");
  pc::Normal();
  pc::WriteText("c");
  std::vector<pc::Cell> cells = m.console().cells();
  // The first three cells are columns 1 to 3 of row 1. Bright adds bit 08h to 07h, and cell 0
  // shows that text already written keeps its attribute.
  EXPECT_EQ(cells[0].attribute, 0x07);
  EXPECT_EQ(cells[1].attribute, 0x0F);
  EXPECT_EQ(cells[2].attribute, 0x07);
}

TEST(ConsoleFunctionsTest, KeysSpeakerAndRandomReachTheDevice) {
  ConsoleMachine m("y{F10}");
  EXPECT_EQ(pc::ReadKey(), 'y');
  // A function key takes two reads, 00h first and then its scan code, 44h for F10.
  EXPECT_EQ(pc::ReadKey(), 0x00);
  EXPECT_EQ(pc::ReadKey(), 0x44);
  pc::SpeakerOn(800);
  pc::Wait(2000);
  pc::SpeakerOff();
  // An assertion, since the next line indexes the list. The tone is recorded with the 2000 ms
  // waited between switching the speaker on and off.
  ASSERT_EQ(m.test_pc->console->tones().size(), 1u);
  EXPECT_EQ(m.test_pc->console->tones()[0].length_ms, 2000u);
  EXPECT_LT(pc::Random(6), 6u);
}

// A program of the kind the three are: it asks, and answers the key.
void AskingProgram() {
  pc::ConsoleStartup();
  pc::ClearScreen();
  pc::GotoXY(5, 2);
  pc::WriteText("Do you want to remove this virus (Y/N) ? ");
  std::uint8_t key = pc::ReadKey();
  pc::WriteChar(key);
  pc::EndLine();
  pc::WriteText("\xDA\xC4\xBF ");
  pc::WriteNumber(key, 4);
  // Waits for a second key, so a script holding one key runs out here, after the whole screen has
  // been drawn.
  pc::ReadKey();
}

const pc::ProgramInfo kAsking{"ASKING", "asks a question", true, AskingProgram};

// The number is 121, the code of 'y'; with the blank after the box and a width of 4 it stands
// behind two blanks. The text covers all 25 rows: three from the program, the first of them empty,
// and 22 empty ones below.
TEST(ScriptedRunTest, PrintsTheFinalScreenAndEndsWhenTheKeysRunOut) {
  pc::RunResult r = pc::RunScripted(kAsking, {"--keys", "y"});
  EXPECT_EQ(r.exit_code, pc::kExitKeysUsedUp);
  EXPECT_EQ(r.stderr_text, "asking: the key script is used up while the program waits for a key\n");
  std::string expected = "\n    Do you want to remove this virus (Y/N) ? y\n┌─┐  121\n";
  expected += std::string(22, '\n');
  EXPECT_EQ(r.stdout_text, expected);
  EXPECT_EQ(r.Row(3), "┌─┐  121");
}

// The break arrives at the first ReadKey, so nothing of the program's later output may appear. The
// console shows ^C after the question and moves to the start of row 3, and the run ends without a
// message.
TEST(ScriptedRunTest, CtrlBreakEndsWith255AndCaretC) {
  pc::RunResult r = pc::RunScripted(kAsking, {"--keys", "{Ctrl-Break}"});
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.stderr_text, "");
  EXPECT_EQ(r.Row(2), "    Do you want to remove this virus (Y/N) ? ^C");
  EXPECT_EQ(r.cursor_row, 3);
  EXPECT_EQ(r.cursor_column, 1);
}

TEST(ScriptedRunTest, AnUnknownKeyNameStopsTheRunBeforeItStarts) {
  pc::RunResult r = pc::RunScripted(kAsking, {"--keys", "{Foo}"});
  EXPECT_EQ(r.exit_code, pc::kExitBadUsage);
  EXPECT_EQ(r.stderr_text, "asking: unknown key name {Foo} in --keys\n");
  // A run that had begun would have printed its screen, if only as empty rows, so the empty output
  // shows that the program was not started.
  EXPECT_EQ(r.stdout_text, "");
}

}  // namespace
