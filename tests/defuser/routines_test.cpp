// defuser's small routines: hexadecimal bytes, printable characters, the program name, the title.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "defuser/defuser.h"
#include "tests/support/images.h"

namespace {

TEST(HexByte, GivesUpperThenLowerNibbleAsUpperCaseDigits) {
  struct Case {
    std::uint8_t value;
    std::string_view text;
  };
  for (const Case& c :
       {Case{0x00, "00"}, Case{0x0F, "0F"}, Case{0xA5, "A5"}, Case{0xF0, "F0"}, Case{0xFF, "FF"}}) {
    std::array<char, 2> hex = defuser::HexByte(c.value);
    EXPECT_EQ(std::string_view(hex.data(), 2), c.text) << int{c.value};
  }
}

TEST(PrintableChar, HidesOnlyTheBellAndTheCarriageReturn) {
  for (unsigned b = 0; b < 256; ++b) {
    auto byte = static_cast<std::uint8_t>(b);
    std::uint8_t expected = (b == 0x07 || b == 0x0D) ? '.' : byte;
    EXPECT_EQ(defuser::PrintableChar(byte), expected) << b;
  }
}

TEST(ProgramName, IsTheNameBetweenTheLastSeparatorAndTheFirstDotBehindIt) {
  struct Case {
    std::string_view path, name;
  };
  for (const Case& c :
       {Case{"C:\\DEFUSER.EXE", "DEFUSER"}, Case{"C:\\DOS\\TOOLS\\KILL.COM", "KILL"},
        Case{"A:R9.EXE", "R9"}, Case{"DEFUSER", "DEFUSER"},
        Case{"C:\\VERYLONGNAME.EXE", "VERYLONG"}, Case{"C:\\OLD.DIR\\PROG", "PROG"},
        Case{"C:\\A.B.C", "A"}, Case{"C:\\", ""}, Case{"", ""}}) {
    EXPECT_EQ(defuser::ProgramName(c.path), c.name) << c.path;
  }
}

const std::string kTitle = "R9 Boot Virus Disabler and Bootblock Fixer";

TEST(TitleLine, UnscramblesToFortyTwoCharacters) {
  std::array<char, 42> title = defuser::TitleLine();
  EXPECT_EQ(std::string(title.begin(), title.end()), kTitle);
}

TEST(TitleLine, DoesNotStandInTheProgramAsPlainText) {
  std::vector<std::uint8_t> binary = testsupport::ReadFile(testsupport::ProgramPath("defuser"));
  ASSERT_FALSE(binary.empty());
  auto found = std::search(binary.begin(), binary.end(), kTitle.begin(), kTitle.end());
  EXPECT_EQ(found, binary.end());
  // The test itself can find a text that is there.
  std::string usage = "Missing or wrong parameter -";
  EXPECT_NE(std::search(binary.begin(), binary.end(), usage.begin(), usage.end()), binary.end());
}

}  // namespace
