// SHA-256 through libcrypto's own SHA256_* routines, which pick the CPU's SHA instructions when
// it has them. Not the EVP interface: linked in, its provider tables (every cipher of the
// library, some 20,000 pointers to relocate) were most of a program's start-up.
#define OPENSSL_API_COMPAT 10101  // SHA256_* without the deprecation that OpenSSL 3 gives them
#include "platform/host/files/sha256.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/media/host_file.h"

namespace pc::host {
namespace {

static_assert(SHA256_DIGEST_LENGTH == std::tuple_size_v<Sha256Digest>);

Sha256Digest Finish(SHA256_CTX& context) {
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &context);
  return digest;
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  SHA256_CTX context;
  SHA256_Init(&context);
  SHA256_Update(&context, data.data(), data.size());
  return Finish(context);
}

std::string DigestHex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (std::uint8_t b : digest) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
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

}  // namespace pc::host
