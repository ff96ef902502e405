// Length-prefixed strings, code page 857 upper-casing and the byte search of the scanner.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trawler {

// One length byte and room for `Room` characters, as the DOS-era program keeps its texts.
// Characters past `length` are zero and carry no meaning.
template <std::size_t Room>
struct PString {
  static_assert(Room <= 255, "the length is a single byte");
  std::uint8_t length = 0;
  std::array<std::uint8_t, Room> chars{};

  constexpr PString() = default;
  // Keeps the first `Room` bytes of `text`.
  constexpr PString(std::string_view text) {  // NOLINT: implicit, for constant tables
    length = static_cast<std::uint8_t>(std::min(text.size(), Room));
    for (std::size_t i = 0; i < length; ++i) chars[i] = static_cast<std::uint8_t>(text[i]);
  }
  template <std::size_t N>
  constexpr PString(const char (&text)[N])  // NOLINT: implicit, for constant tables
      : PString(std::string_view(text, N - 1)) {}

  static constexpr std::size_t room() { return Room; }
  constexpr std::size_t size() const { return length; }
  constexpr bool empty() const { return length == 0; }
  constexpr std::uint8_t operator[](std::size_t i) const { return chars[i]; }
  // Appends one character; false (and nothing changes) when the room is used up.
  constexpr bool push_back(std::uint8_t ch) {
    if (length == Room) return false;
    chars[length++] = ch;
    return true;
  }
  std::span<const std::uint8_t> bytes() const { return {chars.data(), length}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(chars.data()), length}; }
};

// The general string of the program: room for 255 characters.
using String255 = PString<255>;

// Upper case in code page 857: a-z (with i becoming the dotted capital I, 98h) and the national
// small letters 81h-A7h; every other code is returned unchanged.
std::uint8_t UpCaseChar(std::uint8_t ch);

// Each character through UpCaseChar; same length.
String255 UpCaseString(const String255& s);

// Offset of the first occurrence of `pattern` in `block`, or -1 when there is none or the pattern
// is empty. Reads no byte outside either span.
int FindBytes(std::span<const std::uint8_t> block, std::span<const std::uint8_t> pattern);

}  // namespace trawler
