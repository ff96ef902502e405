// veldon's Tavik test of a sector and of the hidden block the virus points to: the program's own
// test, for whoever looks at sectors the program never reads (scan-archive's record scan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace veldon {

// The name veldon's findings give the virus.
inline constexpr std::string_view kTavikName = "Tavik";
// Where in the infected sector a finding places the virus: its jump.
inline constexpr std::size_t kTavikOffset = 0;
// The hidden block is this many sectors, from its address on.
inline constexpr std::size_t kTavikHiddenSectors = 2;

// The hidden block's address as the virus stored it, in the BIOS disk service's registers: CL
// (sector, cylinder bits 8-9 on top), CH (cylinder bits 0-7), DH (head) and DL (the BIOS drive).
struct TavikHiddenAddress {
  std::uint8_t cl = 0;
  std::uint8_t ch = 0;
  std::uint8_t dh = 0;
  std::uint8_t dl = 0;
};

// The first half of the test: the virus's nine marks in `sector` (512 bytes), and then the address
// of its hidden block; null when a mark is missing.
std::optional<TavikHiddenAddress> TavikMarks(std::span<const std::uint8_t> sector);

// The second half: the virus's own code at its place in `block` (the two sectors of the hidden
// block). Tavik is found only when both halves hold.
bool TavikCodeInHiddenBlock(std::span<const std::uint8_t> block);

}  // namespace veldon
