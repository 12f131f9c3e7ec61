#include "update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "platform/crypto/openssl_handles.h"

#ifndef VESK_UPDATE_PUBLIC_KEY
#define VESK_UPDATE_PUBLIC_KEY ""
#endif

namespace vesk {
namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kSignatureSize = 64;
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines as separated by line feeds, each without a carriage return before
// its line feed; a final line feed opens no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller's text must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A last line without a line feed keeps its carriage return: "a\r\nb\r" gives "a" and "b\r".
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

bool verify_ed25519(EVP_PKEY* key, const std::uint8_t* signature, const std::uint8_t* message, std::size_t size) {
  EvpMdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // No digest is named because Ed25519 hashes internally; the message goes in whole through the
  // one-shot call below.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  // Only 1 means verified; 0 and negative results both count as a refusal.
  return EVP_DigestVerify(ctx.get(), signature, kSignatureSize, message, size) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view bytes) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

std::string_view update_public_key() { return VESK_UPDATE_PUBLIC_KEY; }

std::expected<void, ApiError> verify_update_signature(std::string_view bytes, std::string_view signature,
                                                      std::string_view public_key) {
  auto key = lpfr::base64_decode(public_key);
  // 2 algorithm bytes, 8 of key id and 32 of key make 42. The size is tested first, so the
  // indexing after it stays in range.
  if (!key || key->size() != 2 + kKeyIdSize + 32 || (*key)[0] != 'E' || ((*key)[1] != 'd' && (*key)[1] != 'D')) {
    return std::unexpected(ApiError("upd.key_bad"));
  }

  const auto lines = split_lines(signature);
  if (lines.size() < 4) return std::unexpected(ApiError("upd.sig_bad"));
  auto sig = lpfr::base64_decode(lines[1]);
  if (!sig || sig->size() != 2 + kKeyIdSize + kSignatureSize || (*sig)[0] != 'E' ||
      ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::unexpected(ApiError("upd.sig_bad"));
  }
  if (!lines[2].starts_with(kTrustedPrefix)) return std::unexpected(ApiError("upd.sig_bad"));
  const std::string_view trusted_comment = lines[2].substr(kTrustedPrefix.size());
  auto global = lpfr::base64_decode(lines[3]);
  if (!global || global->size() != kSignatureSize) return std::unexpected(ApiError("upd.sig_bad"));

  // Legacy signatures cover the whole file with plain Ed25519; only the
  // prehashed form is trusted.
  if ((*sig)[1] != 'D' || !std::equal(sig->begin() + 2, sig->begin() + 2 + kKeyIdSize, key->begin() + 2)) {
    return std::unexpected(ApiError("upd.sig_wrong"));
  }

  EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data() + 2 + kKeyIdSize, 32));
  if (!pkey) return std::unexpected(ApiError("upd.key_bad"));
  auto digest = blake2b512(bytes);
  const std::uint8_t* file_signature = sig->data() + 2 + kKeyIdSize;
  if (!digest || !verify_ed25519(pkey.get(), file_signature, digest->data(), digest->size())) {
    return std::unexpected(ApiError("upd.sig_wrong"));
  }

  // Rebuilds the message of the global signature: 64 raw signature bytes, then the comment without
  // its prefix. A comment of 5 bytes gives 69.
  std::vector<std::uint8_t> signed_text(file_signature, file_signature + kSignatureSize);
  signed_text.insert(signed_text.end(), trusted_comment.begin(), trusted_comment.end());
  if (!verify_ed25519(pkey.get(), global->data(), signed_text.data(), signed_text.size())) {
    return std::unexpected(ApiError("upd.sig_wrong"));
  }
  return {};
}

}  // namespace vesk
