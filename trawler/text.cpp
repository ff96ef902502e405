// Code page 857 upper-casing and the first-occurrence byte search.
#include "trawler/text.h"

#include <algorithm>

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
  if (pattern.empty()) return -1;
  auto found = std::search(block.begin(), block.end(), pattern.begin(), pattern.end());
  return found == block.end() ? -1 : static_cast<int>(found - block.begin());
}

}  // namespace trawler
