// The sealed form of one audit record for TaxCore: the compact audit data
// text encrypted with AES-256-CBC (PKCS#7 padding) under a fresh key and IV,
// the key and the IV each encrypted with TaxCore's RSA public key (PKCS#1
// v1.5, type 2 padding).
//
//   auto key = taxcore_public_key(session.taxCorePublicKey);   // 259 bytes
//   auto package = seal_audit_text(**key, text);
//   std::string file = audit_package_text(*package);
//
// The file is one compact object {"iv", "key", "payload"} in that order,
// each member standard base64.
#ifndef VESK_AUDIT_AUDIT_PACKAGE_H_
#define VESK_AUDIT_AUDIT_PACKAGE_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/crypto/openssl_handles.h"

namespace vesk {

struct AuditPackage {
  std::string iv;       // base64 of the RSA-encrypted 16-byte IV
  std::string key;      // base64 of the RSA-encrypted 32-byte AES key
  std::string payload;  // base64 of the AES-256-CBC cipher text
  bool operator==(const AuditPackage&) const = default;
};

// Exported TaxCore key: a 256-byte modulus and a 3-byte exponent.
inline constexpr std::size_t kTaxCorePublicKeySize = 259;

// The RSA public key from the card's 259 bytes (modulus, then exponent, both
// unsigned big-endian). The caller checks the length. A pair that is no RSA
// public key (even modulus, exponent even, below 3 or not below the modulus)
// gives its error text.
[[nodiscard]] std::expected<EvpPkeyPtr, std::string> taxcore_public_key(
    std::span<const std::uint8_t> exported);

// Seals `text` with a fresh key and IV from the system's secure random
// source. Errors are OpenSSL's texts.
[[nodiscard]] std::expected<AuditPackage, std::string> seal_audit_text(EVP_PKEY& public_key,
                                                                       std::string_view text);

// The package file's compact JSON text.
[[nodiscard]] std::string audit_package_text(const AuditPackage& package);

// The text of OpenSSL's oldest queued error (the queue is cleared), or
// `fallback` when none is queued.
std::string openssl_error_text(std::string_view fallback);

}  // namespace vesk

#endif  // VESK_AUDIT_AUDIT_PACKAGE_H_
