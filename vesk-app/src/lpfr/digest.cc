#include "lpfr/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace vesk {
namespace {

// Fetched once: a digest named by sha256() and the like is looked up in
// the provider tables again at every call, which costs more than hashing the
// few hundred bytes a receipt needs.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has it
  return md;  // kept for the life of the process
}

const EVP_MD* sha256() {
  static const EVP_MD* const md = fetched("SHA256");
  return md;
}

const EVP_MD* md5() {
  static const EVP_MD* const md = fetched("MD5");
  return md;
}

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
  return digest<32>(sha256(), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  return digest<32>(sha256(), bytes.data(), bytes.size());
}

std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes) {
  return digest<16>(md5(), bytes.data(), bytes.size());
}

}  // namespace vesk
