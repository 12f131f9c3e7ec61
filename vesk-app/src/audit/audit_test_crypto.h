// Test helpers: an RSA key pair in the card's export form, and the opening
// of a package with the private half.
#ifndef VESK_AUDIT_AUDIT_TEST_CRYPTO_H_
#define VESK_AUDIT_AUDIT_TEST_CRYPTO_H_

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/audit_package.h"
#include "lib/base64.h"
#include "platform/crypto/openssl_handles.h"

namespace vesk::audit_test {

// Makes a new key on each call. Its 2048-bit modulus fills exactly the 256 bytes that
// exported_public_key sets aside.
inline EvpPkeyPtr generate_rsa_2048() {
  return EvpPkeyPtr(EVP_RSA_gen(2048));
}

inline EvpPkeyPtr read_private_pem(const std::string& pem) {
  // The BIO reads the string's memory without copying it, so pem must stay alive until the key has
  // been read.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Modulus (256 bytes) and exponent (3 bytes), big-endian, as the card exports.
inline std::vector<std::uint8_t> exported_public_key(EVP_PKEY& key) {
  // With null pointers OpenSSL allocates both numbers, and the caller must free them, as happens
  // below.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(&key, OSSL_PKEY_PARAM_RSA_E, &e);
  std::vector<std::uint8_t> out(259);
  // Padding puts zeros in front, so each number keeps its fixed width and the exponent starts at
  // byte 256. An exponent of 65537 is written as 01 00 01.
  BN_bn2binpad(n, out.data(), 256);
  BN_bn2binpad(e, out.data() + 256, 3);
  BN_free(n);
  BN_free(e);
  return out;
}

inline std::optional<std::vector<std::uint8_t>> rsa_decrypt(EVP_PKEY& key, const std::vector<std::uint8_t>& in) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, &key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return std::nullopt;
  }
  std::size_t size = 0;
  // The first call only asks for the room needed, which may exceed the plain text. The second
  // stores the true length in size, hence the final resize: a 32-byte AES key comes out of a
  // 256-byte buffer.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &size, in.data(), in.size()) <= 0) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, in.data(), in.size()) <= 0) return std::nullopt;
  out.resize(size);
  return out;
}

// The key and iv are held after RSA decryption, while cipher is only base64-decoded and text is
// the decrypted payload.
struct Opened {
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> iv;
  std::vector<std::uint8_t> cipher;
  std::string text;
};

// Undoes the sealing; none when any layer does not open.
inline std::optional<Opened> open_package(EVP_PKEY& private_key, const AuditPackage& package) {
  auto sealed_key = lpfr::base64_decode(package.key);
  auto sealed_iv = lpfr::base64_decode(package.iv);
  auto cipher = lpfr::base64_decode(package.payload);
  if (!sealed_key || !sealed_iv || !cipher) return std::nullopt;
  auto key = rsa_decrypt(private_key, *sealed_key);
  auto iv = rsa_decrypt(private_key, *sealed_iv);
  // AES-256-CBC reads 32 key bytes and 16 iv bytes through bare pointers, so other lengths must be
  // turned away before the cipher starts.
  if (!key || !iv || key->size() != 32 || iv->size() != 16) return std::nullopt;
  EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // Padding makes the cipher text longer than the plain text, so this size holds the whole result.
  std::string text(cipher->size(), '\0');
  int n = 0;
  int last = 0;
  // The last step writes behind the n bytes already out and checks the padding, so damaged data or
  // a wrong key usually fails there.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key->data(), iv->data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(text.data()), &n, cipher->data(),
                        static_cast<int>(cipher->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(text.data()) + n, &last) != 1) {
    return std::nullopt;
  }
  // For 20 bytes of text in 32 of cipher, n is 16 and last is 4, which drops the padding.
  text.resize(static_cast<std::size_t>(n + last));
  return Opened{*key, *iv, *cipher, text};
}

// The package file's members; none when it is not exactly {"iv","key","payload"}.
inline std::optional<AuditPackage> package_of_text(const std::string& text) {
  // Parsing without exceptions turns bad text into a discarded value, which is not an object and
  // so gives none. The ordered type keeps the file's key order, which the loop compares.
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (!value.is_object() || value.size() != 3) return std::nullopt;
  auto it = value.begin();
  const char* keys[] = {"iv", "key", "payload"};
  std::string members[3];
  for (int i = 0; i < 3; ++i, ++it) {
    if (it.key() != keys[i] || !it.value().is_string()) return std::nullopt;
    members[i] = it.value().get<std::string>();
  }
  return AuditPackage{members[0], members[1], members[2]};
}

}  // namespace vesk::audit_test

#endif  // VESK_AUDIT_AUDIT_TEST_CRYPTO_H_
