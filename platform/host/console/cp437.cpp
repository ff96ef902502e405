// Code page 437 and Unicode: the 256 glyphs of the PC's character set and the way back.
#include "platform/host/console/cp437.h"

#include <array>
#include <cstdio>
#include <string_view>

namespace pc::host {
namespace {

// The glyph of every byte as the PC's character generator draws it. 00h has no glyph of its own;
// the screen shows it as an empty cell. 01h-1Fh and 7Fh are the graphic symbols that the
// character generator holds where ASCII has control codes. FFh is the no-break space.
constexpr std::array<std::u32string_view, 16> kRows = {
    /* 00h */ U" ☺☻♥♦♣♠•◘○◙♂♀♪♫☼",
    /* 10h */ U"►◄↕‼¶§▬↨↑↓→←∟↔▲▼",
    /* 20h */ U" !\"#$%&'()*+,-./",
    /* 30h */ U"0123456789:;<=>?",
    /* 40h */ U"@ABCDEFGHIJKLMNO",
    /* 50h */ U"PQRSTUVWXYZ[\\]^_",
    /* 60h */ U"`abcdefghijklmno",
    /* 70h */ U"pqrstuvwxyz{|}~⌂",
    /* 80h */ U"ÇüéâäàåçêëèïîìÄÅ",
    /* 90h */ U"ÉæÆôöòûùÿÖÜ¢£¥₧ƒ",
    /* A0h */ U"áíóúñÑªº¿⌐¬½¼¡«»",
    /* B0h */ U"░▒▓│┤╡╢╖╕╣║╗╝╜╛┐",
    /* C0h */ U"└┴┬├─┼╞╟╚╔╩╦╠═╬╧",
    /* D0h */ U"╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀",
    /* E0h */ U"αßΓπΣσµτΦΘΩδ∞φε∩",
    /* F0h */ U"≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0",
};
constexpr std::size_t kRowLength = 16;

constexpr bool EveryRowFull() {
  for (std::u32string_view row : kRows) {
    if (row.size() != kRowLength) return false;
  }
  return true;
}
static_assert(EveryRowFull(), "each row holds the glyphs of 16 codes");

constexpr std::array<char32_t, 256> kCodePoints = [] {
  std::array<char32_t, 256> table{};
  for (std::size_t code = 0; code < table.size(); ++code) {
    table[code] = kRows[code / kRowLength][code % kRowLength];
  }
  return table;
}();

// The first code point that is not ASCII: from here on only the table above can say.
constexpr char32_t kFirstNonAscii = 0x80;
// Blanks to 7Eh are ASCII in code page 437; 7Fh is not (it shows the house glyph).
static_assert(kCodePoints[0x20] == U' ' && kCodePoints[0x7E] == U'~' && kCodePoints[0x7F] == U'⌂');
static_assert(kCodePoints[0xDA] == U'┌' && kCodePoints[0xC4] == U'─' && kCodePoints[0xD9] == U'┘');

// A glyph as UTF-8: at most four bytes.
struct Utf8Glyph {
  std::array<char, 4> bytes{};
  std::uint8_t length = 0;
};

constexpr Utf8Glyph EncodeUtf8(char32_t cp) {
  Utf8Glyph g;
  auto put = [&g](std::uint32_t byte) { g.bytes[g.length++] = static_cast<char>(byte); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return g;
}

// Made when the program is built: building 256 strings at the first screen dump was a twentieth
// of a scripted run's instructions.
constexpr std::array<Utf8Glyph, 256> kGlyphs = [] {
  std::array<Utf8Glyph, 256> glyphs{};
  for (std::size_t code = 0; code < glyphs.size(); ++code)
    glyphs[code] = EncodeUtf8(kCodePoints[code]);
  return glyphs;
}();
static_assert(kGlyphs[0xC4].length == 3 && kGlyphs['A'].length == 1);

// Decodes one UTF-8 sequence at `pos`, strictly: no overlong forms, no surrogates, nothing past
// U+10FFFF. Returns the number of bytes taken, 0 for bytes that are not UTF-8.
std::size_t DecodeUtf8(std::string_view s, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  std::size_t length;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() - pos < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string_view Cp437Glyph(std::uint8_t ch) {
  return {kGlyphs[ch].bytes.data(), kGlyphs[ch].length};
}

bool Utf8ToCp437(std::string_view utf8, std::string& out, std::string& error) {
  out.clear();
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t cp = 0;
    std::size_t length = DecodeUtf8(utf8, pos, cp);
    if (length == 0) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02Xh", static_cast<unsigned char>(utf8[pos]));
      error = std::string("the text is not UTF-8 (byte ") + hex + " at offset " +
              std::to_string(pos) + ")";
      return false;
    }
    // Controls and ASCII stand for themselves; the graphic glyphs of 01h-1Fh and 7Fh give the
    // same bytes, found below.
    if (cp < kFirstNonAscii) {
      out += static_cast<char>(cp);
    } else {
      std::size_t found = 0;
      for (std::size_t i = 1; i < kCodePoints.size() && found == 0; ++i) {
        if (kCodePoints[i] == cp && (i < 0x20 || i >= 0x7F)) found = i;
      }
      if (found == 0) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
        error = "the character " + std::string(utf8.substr(pos, length)) + " (" + code +
                ") is not in code page 437";
        return false;
      }
      out += static_cast<char>(found);
    }
    pos += length;
  }
  return true;
}

}  // namespace pc::host
