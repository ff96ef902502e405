// SHA-256 through libcrypto's own SHA256_* routines, which pick the CPU's SHA instructions when
// it has them. Not the EVP interface: linked in, its provider tables (every cipher of the
// library, some 20,000 pointers to relocate) were most of a program's start-up. For the same
// reason HMAC is built here on those routines rather than taken from libcrypto's HMAC(), which
// goes through EVP.
#define OPENSSL_API_COMPAT 10101  // SHA256_* without the deprecation that OpenSSL 3 gives them
// MD5 and SHA-1 through MD5_* and SHA1_* likewise.
#include "platform/host/files/sha256.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);
// HMAC's pads are one block of the hash.
constexpr std::size_t kBlockBytes = SHA256_CBLOCK;
constexpr std::uint8_t kInnerPad = 0x36, kOuterPad = 0x5C;

Sha256Digest Finish(SHA256_CTX& context) {
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &context);
  return digest;
}

std::string HexOf(std::span<const std::uint8_t> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, data.data(), data.size());
  return Finish(context);
}

std::string DigestHex(const Sha256Digest& digest) {
  return HexOf(digest);
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  return DigestHex(Sha256(data));
}

std::optional<FileDigest> Sha256File(const std::string& path) {
  Fd fd(RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  SHA256_CTX context;
  SHA256_Init(&context);
  FileDigest result;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (true) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), chunk.data(), chunk.size()); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    result.size += static_cast<std::uint64_t>(n);
    SHA256_Update(&context, chunk.data(), static_cast<std::size_t>(n));
  }
  result.digest = Finish(context);
  return result;
}

struct HmacSha256::State {
  SHA256_CTX inner;  // the key's inner pad and every byte given so far
  std::array<std::uint8_t, kBlockBytes> outer_pad{};
};

HmacSha256::HmacSha256(std::span<const std::uint8_t> key) : state_(std::make_unique<State>()) {
  // A key longer than a block is its digest (RFC 2104, 2); a shorter one is padded with zeros.
  std::array<std::uint8_t, kBlockBytes> block{};
  if (key.size() > kBlockBytes) {
    const Sha256Digest digest = Sha256(key);
    std::copy(digest.begin(), digest.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<std::uint8_t, kBlockBytes> inner_pad{};
  for (std::size_t i = 0; i < kBlockBytes; ++i) {
    inner_pad[i] = block[i] ^ kInnerPad;
    state_->outer_pad[i] = block[i] ^ kOuterPad;
  }
  SHA256_Init(&state_->inner);
  SHA256_Update(&state_->inner, inner_pad.data(), inner_pad.size());
  OPENSSL_cleanse(block.data(), block.size());
  OPENSSL_cleanse(inner_pad.data(), inner_pad.size());
}

HmacSha256::~HmacSha256() {
  if (state_) OPENSSL_cleanse(state_.get(), sizeof(State));
}

HmacSha256::HmacSha256(const HmacSha256& other) : state_(std::make_unique<State>(*other.state_)) {}

HmacSha256& HmacSha256::operator=(const HmacSha256& other) {
  if (this != &other) *state_ = *other.state_;
  return *this;
}

void HmacSha256::Update(std::span<const std::uint8_t> data) {
  SHA256_Update(&state_->inner, data.data(), data.size());
}

Sha256Digest HmacSha256::Seal() const {
  SHA256_CTX inner = state_->inner;
  const Sha256Digest inner_digest = Finish(inner);
  SHA256_CTX outer;
  SHA256_Init(&outer);
  SHA256_Update(&outer, state_->outer_pad.data(), state_->outer_pad.size());
  SHA256_Update(&outer, inner_digest.data(), inner_digest.size());
  return Finish(outer);
}

struct StreamDigests::State {
  unsigned kinds = 0;
  MD5_CTX md5;
  SHA_CTX sha1;
  SHA256_CTX sha256;
};

StreamDigests::StreamDigests(unsigned kinds) : state_(std::make_unique<State>()) {
  state_->kinds = kinds;
  if ((kinds & kMd5Digest) != 0) MD5_Init(&state_->md5);
  if ((kinds & kSha1Digest) != 0) SHA1_Init(&state_->sha1);
  if ((kinds & kSha256Digest) != 0) SHA256_Init(&state_->sha256);
}

StreamDigests::~StreamDigests() = default;

void StreamDigests::Update(std::span<const std::uint8_t> data) {
  // A slice at a time, each hashed by all the kinds while it is in the nearest cache: a piece of
  // a MiB hashed whole by one and then by the next is read from memory again by each, and three
  // hashed so took half as long again as the three one after the other.
  constexpr std::size_t kSliceBytes = 16 * 1024;
  const unsigned kinds = state_->kinds;
  for (std::size_t at = 0; at < data.size(); at += kSliceBytes) {
    const std::span<const std::uint8_t> slice =
        data.subspan(at, std::min(kSliceBytes, data.size() - at));
    if ((kinds & kMd5Digest) != 0) MD5_Update(&state_->md5, slice.data(), slice.size());
    if ((kinds & kSha1Digest) != 0) SHA1_Update(&state_->sha1, slice.data(), slice.size());
    if ((kinds & kSha256Digest) != 0) SHA256_Update(&state_->sha256, slice.data(), slice.size());
  }
}

DigestTexts StreamDigests::Finish() {
  DigestTexts texts;
  const unsigned kinds = state_->kinds;
  state_->kinds = 0;
  if ((kinds & kMd5Digest) != 0) {
    std::array<std::uint8_t, MD5_DIGEST_LENGTH> digest{};
    MD5_Final(digest.data(), &state_->md5);
    texts.md5 = HexOf(digest);
  }
  if ((kinds & kSha1Digest) != 0) {
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1_Final(digest.data(), &state_->sha1);
    texts.sha1 = HexOf(digest);
  }
  if ((kinds & kSha256Digest) != 0) texts.sha256 = DigestHex(pc::host::Finish(state_->sha256));
  return texts;
}

bool SameDigest(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pc::host
