/*
 * Wraps OpenSSL's one-shot digest so that each hash comes back as a fixed-size array, with no
 * error to handle: a failure ends the process.
 */
#include "lpfr/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace vesk {
namespace {

// N must be the digest length of `md`, because EVP_Digest fills `out` before the length is
// compared.
template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, const void* data, std::size_t size) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // One-shot digests fail only when OpenSSL itself is broken.
  if (EVP_Digest(data, size, out.data(), &len, md, nullptr) != 1 || len != N) std::abort();
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
  return digest<32>(EVP_sha256(), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  return digest<32>(EVP_sha256(), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes) {
  return digest<16>(EVP_md5(), bytes.data(), bytes.size());
}

}  // namespace vesk
