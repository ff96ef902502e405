// SHA-256 of byte strings and files (OpenSSL's libcrypto), as lower-case hexadecimal text,
// HMAC-SHA-256 over the same routines, and MD5, SHA-1 and SHA-256 of one stream at once.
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

// MD5, SHA-1 and SHA-256 (those of `kinds`) of bytes given piece by piece, each piece hashed by
// each while it is at hand: a file read once gives all three, as an archive's catalogue keys it
// (BagIt's manifests, DFXML's <hashdigest>).
enum DigestKind : unsigned { kMd5Digest = 1, kSha1Digest = 2, kSha256Digest = 4 };
inline constexpr unsigned kAllDigests = kMd5Digest | kSha1Digest | kSha256Digest;

struct DigestTexts {
  std::string md5, sha1, sha256;  // lower-case hexadecimal; empty for a kind not asked
};

class StreamDigests {
 public:
  explicit StreamDigests(unsigned kinds);
  ~StreamDigests();
  StreamDigests(const StreamDigests&) = delete;
  StreamDigests& operator=(const StreamDigests&) = delete;

  void Update(std::span<const std::uint8_t> data);
  // The digests of every byte given; the digests end with it.
  DigestTexts Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whether two digests are the same, in a time that does not depend on where they differ (a seal
// is compared so, leaving a forger nothing to time).
bool SameDigest(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b);

}  // namespace pc::host
