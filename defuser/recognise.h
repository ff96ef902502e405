// defuser's R9 test of a boot block and the hidden sector the virus points to: the program's own
// test, for whoever looks at sectors the program never reads (scan-archive's record scan).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace defuser {

// The name defuser's findings give the virus.
inline constexpr std::string_view kR9Name = "R9";

// The hidden sector's address as the virus stored it, in the BIOS disk service's registers: CL
// (sector, cylinder bits 8-9 on top), CH (cylinder bits 0-7) and DH (head), on the drive of the
// infected block.
struct R9HiddenAddress {
  std::uint8_t cl = 0;
  std::uint8_t ch = 0;
  std::uint8_t dh = 0;
};

// Where the virus's code mark lies in an infected block.
inline constexpr std::size_t kR9MarkOffset = 62;

// The virus's code mark in `block` (512 bytes), and then the address of its hidden sector; null
// when the block is not infected.
std::optional<R9HiddenAddress> R9Mark(std::span<const std::uint8_t> block);

}  // namespace defuser
