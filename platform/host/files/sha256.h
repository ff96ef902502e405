// SHA-256 of byte strings and files (OpenSSL's libcrypto), as lower-case hexadecimal text, and
// HMAC-SHA-256 over the same routines.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// HMAC-SHA-256 (RFC 2104) of bytes given piece by piece. The seal of everything given so far can
// be taken at any point and more given after it: the undo journal seals each of its entries with
// one over every byte of the journal before it.
class HmacSha256 {
 public:
  explicit HmacSha256(std::span<const std::uint8_t> key);
  ~HmacSha256();
  HmacSha256(const HmacSha256& other);
  HmacSha256& operator=(const HmacSha256& other);

  void Update(std::span<const std::uint8_t> data);
  // The HMAC of every byte given so far.
  Sha256Digest Seal() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether two digests are the same, in a time that does not depend on where they differ (a seal
// is compared so, leaving a forger nothing to time).
bool SameDigest(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

}  // namespace pc::host
