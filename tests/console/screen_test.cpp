// The screen model: the teletype rules, scrolling, clearing, attributes and the screen as text.
#include <gtest/gtest.h>

#include <string>

#include "tests/console/console_fixture.h"

namespace {

using consoletest::CellAt;
using consoletest::RowBytes;
using consoletest::Scripted;
using consoletest::Write;

// Columns and rows count from 1, so the screen reaches from 1, 1 to 80, 25.
struct CursorCase {
  const char* name;
  int column, row;          // where the cursor is placed first
  std::string text;         // written from there
  int end_column, end_row;  // where the cursor is then
  int bells;
};

class TeletypeTest : public testing::TestWithParam<CursorCase> {};

// The console is new for each case, so the cursor starts at column 1 of row 1 and the bell count
// at 0.
TEST_P(TeletypeTest, MovesTheCursorAsThePcDoes) {
  const CursorCase& c = GetParam();
  auto console = Scripted();
  console->GotoXY(c.column, c.row);
  Write(*console, c.text);
  EXPECT_EQ(console->cursor_column(), c.end_column);
  EXPECT_EQ(console->cursor_row(), c.end_row);
  EXPECT_EQ(console->bells(), c.bells);
}

// The cursor wraps at once after column 80 and does not wait for the next character: Q at column
// 80 of row 3 leaves it at column 1 of row 4. From column 79, x and y fill the row and z opens the
// next, which ends at column 2. A place off the screen is ignored, so that case stays at 1, 1. The
// NUL needs an explicit length, or the string would be empty.
INSTANTIATE_TEST_SUITE_P(
    Controls, TeletypeTest,
    testing::Values(CursorCase{"Plain", 1, 1, "AB", 3, 1, 0},
                    CursorCase{"WrapsAtColumn80", 79, 1, "xyz", 2, 2, 0},
                    CursorCase{"WrapsRightAfterColumn80", 80, 3, "Q", 1, 4, 0},
                    CursorCase{"BackspaceMovesLeft", 5, 5, "\b\b", 3, 5, 0},
                    CursorCase{"BackspaceStaysAtColumn1", 1, 5, "\b", 1, 5, 0},
                    CursorCase{"LineFeedKeepsTheColumn", 7, 2, "\n", 7, 3, 0},
                    CursorCase{"LineFeedAtTheBottomStays", 7, 25, "\n", 7, 25, 0},
                    CursorCase{"CarriageReturnToColumn1", 7, 2, "\r", 1, 2, 0},
                    CursorCase{"BellCountsAndStays", 7, 2, "\a\a", 7, 2, 2},
                    CursorCase{"NulIsAGlyph", 1, 1, std::string("\0", 1), 2, 1, 0},
                    CursorCase{"WrapAtTheBottomStaysOnRow25", 80, 25, "Z", 1, 25, 0},
                    CursorCase{"OffScreenPlaceIgnored", 81, 26, "", 1, 1, 0}),
    [](const testing::TestParamInfo<CursorCase>& info) { return info.param.name; });

TEST(TeletypeTest, ControlsDrawNothingAndOtherBytesAreCells) {
  auto console = Scripted();
  console->GotoXY(10, 3);
  // The length of 6 is needed because the text holds a NUL. Of the six bytes just the bell draws
  // nothing, so five cells are filled from column 10 and the cursor ends at 15. ESC and DEL are
  // glyphs here, not controls.
  Write(*console, std::string("A\a\x00\x1b\x7f\xff", 6));
  std::vector<pc::Cell> cells = console->cells();
  EXPECT_EQ(CellAt(cells, 10, 3).ch, 'A');
  EXPECT_EQ(CellAt(cells, 11, 3).ch, 0x00);  // the bell took no cell
  EXPECT_EQ(CellAt(cells, 12, 3).ch, 0x1B);
  EXPECT_EQ(CellAt(cells, 13, 3).ch, 0x7F);
  EXPECT_EQ(CellAt(cells, 14, 3).ch, 0xFF);
  EXPECT_EQ(console->cursor_column(), 15);
  console->GotoXY(3, 4);
  // Backspace moves without erasing. a, b and c fill columns 3 to 5, two steps back from 6 lead to
  // column 4, X replaces the b, and after the carriage return Y goes to column 1. Column 2 stays
  // blank.
  Write(*console, "abc\b\bX\rY");
  EXPECT_EQ(RowBytes(*console, 4), "Y aXc");
}

// Each row carries its own number, so the text shows how far the screen has moved: after one
// scroll row 1 holds "row 2" and row 24 holds "row 25".
TEST(ScrollTest, LineFeedOnRow25ScrollsUpWithABlankRowInTheCurrentAttribute) {
  auto console = Scripted();
  for (int r = 1; r <= pc::kScreenRows; ++r) {
    console->GotoXY(1, r);
    Write(*console, "row " + std::to_string(r));
  }
  // Switched to bright after the rows are written, so that the attribute of the new blank row can
  // be told from that of the old ones.
  console->SetIntensity(true);
  console->GotoXY(3, 25);
  Write(*console, "\n");
  EXPECT_EQ(RowBytes(*console, 1), "row 2");
  EXPECT_EQ(RowBytes(*console, 24), "row 25");
  EXPECT_EQ(RowBytes(*console, 25), "");
  std::vector<pc::Cell> cells = console->cells();
  EXPECT_EQ(CellAt(cells, 1, 25).attribute, 0x0F);
  EXPECT_EQ(CellAt(cells, 80, 25).attribute, 0x0F);
  EXPECT_EQ(CellAt(cells, 1, 24).attribute, 0x07);  // the old rows keep theirs
  // The line feed scrolls but does not return the cursor to column 1.
  EXPECT_EQ(console->cursor_column(), 3);
}

// x, y and z fill columns 78 to 80, and the wrap then scrolls once: their row becomes row 24 and
// the exclamation mark starts the new row 25. Row 1 is empty because "top" has left the screen and
// the blank row 2 has taken its place.
TEST(ScrollTest, WritingPastColumn80OfRow25Scrolls) {
  auto console = Scripted();
  console->GotoXY(1, 1);
  Write(*console, "top");
  console->GotoXY(78, 25);
  Write(*console, "xyz!");
  EXPECT_EQ(RowBytes(*console, 1), "");
  EXPECT_EQ(RowBytes(*console, 24), std::string(77, ' ') + "xyz");
  EXPECT_EQ(RowBytes(*console, 25), "!");
  EXPECT_EQ(console->cursor_column(), 2);
  EXPECT_EQ(console->cursor_row(), 25);
}

// The attribute is made bright before clearing, so blanks that merely kept the old 07h would fail.
// Every cell is checked, and the assertions stop at the first wrong one instead of reporting up to
// 2000.
TEST(ClearTest, ClearScreenBlanksInTheCurrentAttributeAndHomesTheCursor) {
  auto console = Scripted();
  console->GotoXY(40, 12);
  Write(*console, "something");
  console->SetIntensity(true);
  console->ClearScreen();
  EXPECT_EQ(console->cursor_column(), 1);
  EXPECT_EQ(console->cursor_row(), 1);
  for (const pc::Cell& cell : console->cells()) {
    ASSERT_EQ(cell.ch, ' ');
    ASSERT_EQ(cell.attribute, 0x0F);
  }
}

TEST(ClearTest, ClearToEndOfLineBlanksFromTheCursorAndLeavesItThere) {
  auto console = Scripted();
  console->GotoXY(1, 7);
  // Eighty characters fill the row exactly and leave the cursor at column 1 of row 8, where "next"
  // lands. That text shows below that clearing does not run on into the following row.
  Write(*console, std::string(80, 'x'));  // wraps to row 8
  Write(*console, "next");
  console->GotoXY(5, 7);
  console->ClearToEndOfLine();
  EXPECT_EQ(RowBytes(*console, 7), "xxxx");
  EXPECT_EQ(RowBytes(*console, 8), "next");
  EXPECT_EQ(console->cursor_column(), 5);
  EXPECT_EQ(console->cursor_row(), 7);
  console->GotoXY(80, 8);
  Write(*console, "\b");
  console->GotoXY(1, 8);
  console->ClearToEndOfLine();
  EXPECT_EQ(RowBytes(*console, 8), "");
}

// Setting the intensity twice keeps it at 0Fh, so the bit is set and not toggled. The other
// attribute bits stay at 07h throughout.
TEST(AttributeTest, BrightAndNormalSetAndClearOnlyTheIntensityBit) {
  auto console = Scripted();
  Write(*console, "a");
  console->SetIntensity(true);
  Write(*console, "b");
  console->SetIntensity(true);
  Write(*console, "c");
  console->SetIntensity(false);
  Write(*console, "d");
  std::vector<pc::Cell> cells = console->cells();
  EXPECT_EQ(CellAt(cells, 1, 1).attribute, 0x07);
  EXPECT_EQ(CellAt(cells, 2, 1).attribute, 0x0F);
  EXPECT_EQ(CellAt(cells, 3, 1).attribute, 0x0F);
  EXPECT_EQ(CellAt(cells, 4, 1).attribute, 0x07);
}

TEST(AttributeTest, StartupTakesTheAttributeUnderTheCursor) {
  auto console = Scripted();
  console->Startup();
  Write(*console, "a");
  EXPECT_EQ(CellAt(console->cells(), 1, 1).attribute, 0x07);

  console->SetIntensity(true);
  console->GotoXY(1, 2);
  Write(*console, "b");
  // Makes the current attribute 07h again while the cell at column 1 of row 2 stays bright. The
  // 0Fh found after the clear can therefore come only from Startup having read that cell, which is
  // why the cursor is put back on it first.
  console->SetIntensity(false);
  console->GotoXY(1, 2);
  console->Startup();
  console->ClearScreen();
  // A cell that nothing was written to, so its attribute comes from the clear.
  EXPECT_EQ(CellAt(console->cells(), 40, 20).attribute, 0x0F);
}

// A NUL shows as a blank: at the end of row 3 the two are trimmed like spaces, and between a and b
// one becomes a space. Byte 01h is drawn as its glyph and not dropped as a control.
TEST(ScreenTextTest, ShowsCodePage437AsUnicodeWithoutTrailingBlanks) {
  auto console = Scripted();
  console->GotoXY(4, 1);
  Write(*console, "\xDA\xC4\xC4\xBF");
  console->GotoXY(4, 2);
  Write(*console, "\xB3\x87\x01\xB3   ");
  console->GotoXY(4, 3);
  Write(*console, std::string("\xC0\xC4\xC4\xD9\0\0", 6));
  console->GotoXY(1, 25);
  Write(*console, std::string("a\0b", 3));
  std::string expected = "   ┌──┐\n   │ç☺│\n   └──┘\n";
  // Empty rows are not left out, so row 25 is found on the 25th line of the text. The last row
  // ends with a line feed too.
  for (int r = 4; r <= 24; ++r) expected += "\n";
  expected += "a b\n";
  EXPECT_EQ(console->ScreenText(), expected);
}

// With nothing drawn, each row is trimmed to its line feed alone.
TEST(ScreenTextTest, AnEmptyScreenIs25EmptyRows) {
  auto console = Scripted();
  EXPECT_EQ(console->ScreenText(), std::string(25, '\n'));
}

}  // namespace
