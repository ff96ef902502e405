// SHA-256 of byte strings and files (OpenSSL's libcrypto), as lower-case hexadecimal text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/internal_only.h"

namespace pc::host {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::span<const std::uint8_t> data);
// 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);
std::string DigestHex(const Sha256Digest& digest);
// The digest of a whole file and its size, read without following a final symbolic link; null
// when it cannot be opened or read (errno tells why).
struct FileDigest {
  std::uint64_t size = 0;
  Sha256Digest digest{};
};
std::optional<FileDigest> Sha256File(const std::string& path);

}  // namespace pc::host
