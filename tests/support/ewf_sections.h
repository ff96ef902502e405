// The sections of an EWF segment file, walked as libewf's documentation of the format lays them
// out (a 13-byte file header, then descriptors of 76 bytes: type, offset of the next, size,
// padding, Adler-32 of the 72 bytes before), for tests that damage or alter a set on purpose.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace testsupport {

inline std::uint32_t Adler32(std::span<const std::uint8_t> bytes) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// The offset of the descriptor of the first section of `type`, or 0.
inline std::size_t FindSection(const std::vector<std::uint8_t>& file, std::string_view type) {
  std::size_t at = 13;
  while (at + 76 <= file.size()) {
    const bool named =
        std::equal(type.begin(), type.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                   [](char t, std::uint8_t b) { return static_cast<std::uint8_t>(t) == b; });
    if (named && file[at + type.size()] == 0) return at;
    std::uint64_t next = 0;
    for (int i = 7; i >= 0; --i) next = (next << 8) | file[at + 16 + static_cast<std::size_t>(i)];
    if (next <= at) break;
    at = static_cast<std::size_t>(next);
  }
  return 0;
}

// Alters the MD5 that the set's first segment `file` stores of its media (its "hash" section:
// the MD5, 16 bytes of nothing, the Adler-32 of those 32), the section's checksum made right so
// that libewf reads the altered MD5 as the set's; false when it has no such section.
inline bool AlterStoredMd5(std::vector<std::uint8_t>& file) {
  const std::size_t hash = FindSection(file, "hash");
  if (hash == 0 || hash + 76 + 36 > file.size()) return false;
  const std::size_t md5 = hash + 76;
  file[md5] ^= 0xFF;
  const std::uint32_t sum = Adler32(std::span(file).subspan(md5, 32));
  for (int i = 0; i < 4; ++i) file[md5 + 32 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  return true;
}

}  // namespace testsupport
