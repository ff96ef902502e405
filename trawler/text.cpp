// Code page 857 upper-casing and the first-occurrence byte search.
#include "trawler/text.h"

#include <algorithm>
#include <cstring>

namespace trawler {
namespace {

// The national small letters of code page 857 start at 81h (u diaeresis) and end at A7h (g breve).
constexpr std::uint8_t kNationalFirst = 0x81;
constexpr std::uint8_t kNationalLast = 0xA7;
constexpr std::size_t kNationalCount = kNationalLast - kNationalFirst + 1;

// Upper case of 81h-A7h in order. Most accented small vowels lose their accent (there is no
// capital form of them in the code page); the thirteen capitals and signs among them stay.
constexpr std::array<std::uint8_t, kNationalCount> kNationalUpper = {
    0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45,  // 81-88: ü é â ä à å ç ê
    0x45, 0x45, 0x49, 0x49, 0x49, 0x8E, 0x8F, 0x90,  // 89-90: ë è ï î ı Ä Å É
    0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x98,  // 91-98: æ Æ ô ö ò û ù İ
    0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9E, 0x41,  // 99-A0: Ö Ü ø £ Ø Ş ş á
    0x49, 0x4F, 0x55, 0xA5, 0xA5, 0xA6, 0xA6,        // A1-A7: í ó ú ñ Ñ Ğ ğ
};

// Code page 857's capital dotted I: the upper case of 'i' in Turkish.
constexpr std::uint8_t kCapitalDottedI = 0x98;
constexpr std::uint8_t kCaseDistance = 'a' - 'A';

}  // namespace

std::uint8_t UpCaseChar(std::uint8_t ch) {
  if (ch >= 'a' && ch <= 'z') {
    return ch == 'i' ? kCapitalDottedI : static_cast<std::uint8_t>(ch - kCaseDistance);
  }
  if (ch >= kNationalFirst && ch <= kNationalLast) return kNationalUpper[ch - kNationalFirst];
  return ch;
}

String255 UpCaseString(const String255& s) {
  String255 result;
  result.length = s.length;
  for (std::size_t i = 0; i < s.length; ++i) result.chars[i] = UpCaseChar(s.chars[i]);
  return result;
}

int FindBytes(std::span<const std::uint8_t> block, std::span<const std::uint8_t> pattern) {
  if (pattern.empty() || pattern.size() > block.size()) return -1;
  // The library's memchr finds the candidates a vector at a time, by a byte of the pattern that
  // is not 00h (boot sectors are full of zeros): fifteen searches of a sector byte by byte were
  // a tenth of a whole scan's instructions.
  std::size_t anchor = 0;
  while (anchor + 1 < pattern.size() && pattern[anchor] == 0x00) ++anchor;
  const std::uint8_t* const begin = block.data();
  const std::size_t last = block.size() - pattern.size();  // the last offset a match can start at
  for (std::size_t at = 0; at <= last; ++at) {
    const void* hit = std::memchr(begin + at + anchor, pattern[anchor], last - at + 1);
    if (hit == nullptr) return -1;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - begin) - anchor;
    if (std::memcmp(begin + at, pattern.data(), pattern.size()) == 0) return static_cast<int>(at);
  }
  return -1;
}

}  // namespace trawler
