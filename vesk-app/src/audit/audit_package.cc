/*
 * Turns raw exported key bytes into an RSA public key, encrypts a text under a one-time AES key
 * and IV, and renders the result as JSON. The key from taxcore_public_key goes into
 * seal_audit_text, which draws the random bytes, runs the AES step and then wraps key and IV in
 * two separate RSA blocks; audit_package_text only formats what comes out. The first failing step
 * ends the sealing, and its text comes through openssl_error_text. Apart from OpenSSL's per-thread
 * error queue, the calls share no state.
 */
#include "audit/audit_package.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <array>
#include <memory>
#include <vector>

#include "lib/base64.h"
#include "lib/json_write.h"

namespace vesk {
namespace {

using BignumPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<&BN_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, OpenSslDeleter<&OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, OpenSslDeleter<&OSSL_PARAM_free>>;

// Length of the modulus field, and so the offset where the exponent begins. It does not fix the
// modulus's value: leading zero bytes are accepted.
constexpr std::size_t kModulusSize = 256;
constexpr std::size_t kAesKeySize = 32;
constexpr std::size_t kIvSize = 16;

// Wipes the AES key and IV when the sealing ends, whichever way.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};
  // OPENSSL_cleanse is used because a plain memset on memory about to die may be optimized away.
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::expected<std::vector<std::uint8_t>, std::string> rsa_encrypt(EVP_PKEY& key,
                                                                  std::span<const std::uint8_t> plain) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::unexpected(openssl_error_text("RSA encryption could not be set up"));
  }
  // With a null output the first call only reports the space needed, 256 bytes for a 2048-bit key.
  // The second call encrypts and sets size to the bytes really written, which the final resize
  // follows.
  std::size_t size = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) <= 0) {
    return std::unexpected(openssl_error_text("RSA encryption failed"));
  }
  std::vector<std::uint8_t> out(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()) <= 0) {
    return std::unexpected(openssl_error_text("RSA encryption failed"));
  }
  out.resize(size);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> aes_encrypt(std::span<const std::uint8_t> key,
                                                                  std::span<const std::uint8_t> iv,
                                                                  std::string_view text) {
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Only pointers are passed, so OpenSSL reads 32 key bytes and 16 IV bytes unchecked; the spans
  // must be at least that long.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    return std::unexpected(openssl_error_text("AES encryption could not be set up"));
  }
  // PKCS#7 padding is the cipher's default: always 1 to 16 bytes more.
  std::vector<std::uint8_t> out(text.size() + kIvSize);
  // Update writes the whole blocks and Final the padded last one. For 100 bytes of text they give
  // 96 and 16, so the 116-byte buffer is cut to 112.
  int written = 0;
  int last = 0;
  if (EVP_EncryptUpdate(ctx.get(), out.data(), &written,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
    return std::unexpected(openssl_error_text("AES encryption failed"));
  }
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
  // The oldest entry is usually the root cause. Clearing the rest keeps a leftover from being
  // reported as the reason for a later failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

std::expected<EvpPkeyPtr, std::string> taxcore_public_key(std::span<const std::uint8_t> exported) {
  // Guarantees at least one exponent byte, so the subtraction below cannot wrap around.
  if (exported.size() <= kModulusSize) return std::unexpected(std::string("RSA public key too short"));
  BignumPtr n(BN_bin2bn(exported.data(), static_cast<int>(kModulusSize), nullptr));
  // All bytes after the modulus form the exponent: 01 00 01 gives 65537.
  BignumPtr e(BN_bin2bn(exported.data() + kModulusSize, static_cast<int>(exported.size() - kModulusSize),
                        nullptr));
  if (!n || !e) return std::unexpected(openssl_error_text("RSA public key could not be read"));
  // OpenSSL's own checks come only at encryption, and not all of them: the
  // rules of an RSA public key are tested here.
  if (!BN_is_odd(n.get())) return std::unexpected(std::string("invalid RSA public key: the modulus is even"));
  if (BN_num_bits(n.get()) > 4096) return std::unexpected(std::string("invalid RSA public key: modulus too large"));
  // Zero fails as even and one is refused by name, so 3 is the smallest exponent accepted.
  if (!BN_is_odd(e.get()) || BN_is_one(e.get()) || BN_num_bits(e.get()) > 33) {
    return std::unexpected(std::string("invalid RSA public key: bad exponent"));
  }
  if (BN_cmp(e.get(), n.get()) >= 0) {
    return std::unexpected(std::string("invalid RSA public key: exponent not below the modulus"));
  }
  ParamBldPtr build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return std::unexpected(openssl_error_text("RSA public key could not be built"));
  }
  // The builder refers to n and e without copying them, so both must stay alive until this call.
  ParamPtr params(OSSL_PARAM_BLD_to_param(build.get()));
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return std::unexpected(openssl_error_text("RSA public key could not be built"));
  }
  // The returned pointer takes over the one reference that EVP_PKEY_fromdata created.
  return EvpPkeyPtr(raw);
}

std::expected<AuditPackage, std::string> seal_audit_text(EVP_PKEY& public_key, std::string_view text) {
  SecretBytes<kAesKeySize> key;
  SecretBytes<kIvSize> iv;
  // A failure must stop here, or the text would be sealed under predictable bytes.
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1 ||
      RAND_bytes(iv.bytes.data(), static_cast<int>(iv.bytes.size())) != 1) {
    return std::unexpected(openssl_error_text("no random bytes"));
  }
  auto payload = aes_encrypt(key.bytes, iv.bytes, text);
  if (!payload) return std::unexpected(payload.error());
  // PKCS#1 v1.5 needs 11 bytes besides the data. The 32-byte key fits a 256-byte modulus, while a
  // much shorter modulus fails here and not in taxcore_public_key.
  auto sealed_key = rsa_encrypt(public_key, key.bytes);
  if (!sealed_key) return std::unexpected(sealed_key.error());
  auto sealed_iv = rsa_encrypt(public_key, iv.bytes);
  if (!sealed_iv) return std::unexpected(sealed_iv.error());
  // The members are filled by position and are all strings, so a swapped order would still
  // compile.
  return AuditPackage{lpfr::base64_encode(*sealed_iv), lpfr::base64_encode(*sealed_key),
                      lpfr::base64_encode(*payload)};
}

std::string audit_package_text(const AuditPackage& package) {
  // ordered_json writes members as inserted, so these assignments fix the order in the file.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["iv"] = package.iv;
  value["key"] = package.key;
  value["payload"] = package.payload;
  return lpfr::write_json(value);
}

}  // namespace vesk
