// SHA-256 through libcrypto's EVP interface, which picks the CPU's SHA instructions when it has
// them.
#include "platform/host/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "platform/host/host_file.h"

namespace pc::host {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

Context NewContext() {
  Context context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available from libcrypto");
  }
  return context;
}

Sha256Digest Finish(EVP_MD_CTX* context) {
  Sha256Digest digest{};
  unsigned length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 failed in libcrypto");
  }
  return digest;
}

}  // namespace

Sha256Digest Sha256(std::span<const std::uint8_t> data) {
  Context context = NewContext();
  if (EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1) {
    throw std::runtime_error("SHA-256 failed in libcrypto");
  }
  return Finish(context.get());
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
  Context context = NewContext();
  FileDigest result;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  while (true) {
    ssize_t n = RetryOnEintr([&] { return ::read(fd.get(), chunk.data(), chunk.size()); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    result.size += static_cast<std::uint64_t>(n);
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) {
      throw std::runtime_error("SHA-256 failed in libcrypto");
    }
  }
  result.digest = Finish(context.get());
  return result;
}

}  // namespace pc::host
