// Code page 437: the glyph table and its inverse.
#include "platform/host/console/cp437.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <set>
#include <string>

namespace {

using pc::host::Cp437Glyph;
using pc::host::Utf8ToCp437;

TEST(Cp437Test, EveryByteButNulComesBackFromItsGlyph) {
  for (int b = 1; b < 256; ++b) {
    std::string bytes, error;
    ASSERT_TRUE(Utf8ToCp437(Cp437Glyph(static_cast<std::uint8_t>(b)), bytes, error)) << b << error;
    EXPECT_EQ(bytes, std::string(1, static_cast<char>(b))) << b;
  }
  // 00h has no glyph: it shows as a blank.
  EXPECT_EQ(Cp437Glyph(0x00), " ");
}

TEST(Cp437Test, GlyphsAreTheCharacterGeneratorsOnes) {
  struct {
    std::uint8_t ch;
    const char* glyph;
  } cases[] = {{0x01, "☺"}, {0x03, "♥"}, {0x1F, "▼"}, {0x41, "A"}, {0x7E, "~"},
               {0x7F, "⌂"}, {0x80, "Ç"}, {0x87, "ç"}, {0x9E, "₧"}, {0xB3, "│"},
               {0xC4, "─"}, {0xDA, "┌"}, {0xBF, "┐"}, {0xC0, "└"}, {0xD9, "┘"},
               {0xDB, "█"}, {0xE1, "ß"}, {0xE6, "µ"}, {0xFE, "■"}, {0xFF, "\u00A0"}};
  for (const auto& c : cases) EXPECT_EQ(Cp437Glyph(c.ch), c.glyph) << int{c.ch};
  std::set<std::string_view> distinct;
  for (int b = 0; b < 256; ++b) distinct.insert(Cp437Glyph(static_cast<std::uint8_t>(b)));
  EXPECT_EQ(distinct.size(), 255u);  // only 00h and 20h share the blank
}

// glibc's converter is an independent reading of the code page. It gives 7Fh as the DEL control
// (and 00h-1Fh, not compared, as controls), where the screen shows the character generator's
// glyphs; every other byte must agree.
TEST(Cp437Test, AgreesWithIconvFrom20hToFFhButForTheHouseAt7Fh) {
  iconv_t cd = iconv_open("UTF-8", "IBM437");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "glibc's IBM437 converter is missing";
  for (int b = 0x20; b <= 0xFF; ++b) {
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* in_at = in;
    char* out_at = out;
    std::size_t in_left = sizeof in, out_left = sizeof out;
    ASSERT_NE(iconv(cd, &in_at, &in_left, &out_at, &out_left), static_cast<std::size_t>(-1)) << b;
    std::string theirs(out, out_at);
    if (b == 0x7F) {
      EXPECT_EQ(theirs, "\x7f");
      EXPECT_EQ(Cp437Glyph(0x7F), "⌂");
    } else {
      EXPECT_EQ(Cp437Glyph(static_cast<std::uint8_t>(b)), theirs) << std::hex << b;
    }
  }
  iconv_close(cd);
}

TEST(Cp437Test, ControlCharactersAndAsciiStandForThemselves) {
  std::string in;
  for (int b = 0; b < 0x80; ++b) in += static_cast<char>(b);
  std::string out, error;
  ASSERT_TRUE(Utf8ToCp437(in, out, error)) << error;
  EXPECT_EQ(out, in);
}

TEST(Cp437Test, RefusesWhatCodePage437CannotHold) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"x€", "the character € (U+20AC) is not in code page 437"},
      {"\u00C0", "the character \u00C0 (U+00C0) is not in code page 437"},
      {"\xC2\x80", "the character \xC2\x80 (U+0080) is not in code page 437"},
      {"ok\xff", "the text is not UTF-8 (byte FFh at offset 2)"},
      {"\xC0\xAF", "the text is not UTF-8 (byte C0h at offset 0)"},      // overlong '/'
      {"\xED\xA0\x80", "the text is not UTF-8 (byte EDh at offset 0)"},  // a surrogate
      {"\xE2\x94", "the text is not UTF-8 (byte E2h at offset 0)"},      // cut short
  };
  for (const auto& c : cases) {
    std::string out, error;
    EXPECT_FALSE(Utf8ToCp437(c.text, out, error)) << c.text;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
