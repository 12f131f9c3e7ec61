// Verification of downloaded executables against a minisign signature,
// prehashed form only: Ed25519 over the file's BLAKE2b-512 digest, and a
// global Ed25519 signature over that signature followed by the trusted
// comment.
//
//   if (auto ok = verify_update_signature(bytes, manifest.signature, update_public_key()); !ok)
//     status = error_text(ok.error(), lang);   // upd.key_bad, upd.sig_bad or upd.sig_wrong
//
// Thread-safety: pure; callable from any thread.
#ifndef VESK_UPDATE_MINISIGN_H_
#define VESK_UPDATE_MINISIGN_H_

#include <expected>
#include <string_view>

#include "base/messages.h"

namespace vesk {

// The release signers' public key built into the program: the base64 second
// line of a minisign public key file (42 bytes: "Ed", key id, Ed25519 key).
std::string_view update_public_key();

// `public_key` as update_public_key gives it; `signature` the whole
// signature file. Errors carry no detail:
//   upd.key_bad   the key is not 42 bytes of base64 beginning "Ed"/"ED"
//   upd.sig_bad   the signature file is malformed (a missing line, a line
//                 of the wrong size, unknown algorithm bytes)
//   upd.sig_wrong a legacy (not prehashed) signature, another key's id, or
//                 either signature does not verify
[[nodiscard]] std::expected<void, ApiError> verify_update_signature(std::string_view bytes,
                                                                    std::string_view signature,
                                                                    std::string_view public_key);

}  // namespace vesk

#endif  // VESK_UPDATE_MINISIGN_H_
