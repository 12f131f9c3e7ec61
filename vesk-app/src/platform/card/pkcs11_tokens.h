// The certificates and private keys of PKCS#11 tokens (the smart card as the
// system's PKCS#11 stack presents it), through libp11.
//
//   auto tokens = platform::Pkcs11Tokens::open(module_path);
//   if (!tokens) return tokens.error();
//   for (std::size_t i = 0; i < (*tokens)->certificates().size(); ++i) ...
//   auto key = (*tokens)->private_key(i, pin);   // one login, never retried
//
// Lifetime: the X509 objects of certificates() and every EVP_PKEY handed out
// belong to the module's objects; an EVP_PKEY must be freed (and any SSL_CTX
// or SSL using it) before its Pkcs11Tokens is destroyed.
//
// Thread-safety: a PKCS#11 module is one per process (initialising and
// finalising it, closing a slot's sessions, act on all its users), so at
// most one Pkcs11Tokens exists at a time: open() waits until the previous
// one is destroyed. A module may reach the card through the PC/SC client
// library itself (a smart-card module does), so every call into it (load,
// slot and certificate lists, login, each private-key operation of a key
// handed out, finalising) runs under pcsc::library_lock().
#ifndef VESK_PLATFORM_CARD_PKCS11_TOKENS_H_
#define VESK_PLATFORM_CARD_PKCS11_TOKENS_H_

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/crypto/openssl_handles.h"

namespace vesk::platform {

// p11-kit's proxy: every module the system has registered.
inline constexpr const char* kDefaultPkcs11Module = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so";

struct Pkcs11KeyError {
  enum class Kind { kPinRefused, kNoKey };
  Kind kind = Kind::kNoKey;
  unsigned long code = 0;  // the PKCS#11 return value (CKR_*) of a refused login
  std::string text;        // the library's text
};

class Pkcs11Tokens {
 public:
  // Loads the module and enumerates the slots holding an initialised token.
  // The error is a text naming the module and the library's reason.
  [[nodiscard]] static std::expected<std::unique_ptr<Pkcs11Tokens>, std::string> open(const std::string& module);

  ~Pkcs11Tokens();
  Pkcs11Tokens(const Pkcs11Tokens&) = delete;
  Pkcs11Tokens& operator=(const Pkcs11Tokens&) = delete;

  // Every certificate of every token, in slot order and then in the token's
  // order. Certificates libp11 could not parse are left out.
  const std::vector<X509*>& certificates() const { return certificates_; }

  // Logs in to the token of certificates()[index] with `pin` (a user login,
  // tried exactly once) and gives the private key with the certificate's
  // id. REQUIRES: index < certificates().size(). An RSA key is handed out
  // behind a method of ours that takes the PC/SC library lock around each
  // private-key operation and notes a failed one (key_failed()).
  [[nodiscard]] std::expected<EvpPkeyPtr, Pkcs11KeyError> private_key(std::size_t index, const std::string& pin);

  // Whether a private-key operation of a key this object handed out has
  // failed (the token may be gone, or logged out): its users should open the
  // module again.
  bool key_failed() const;

 private:
  struct Entry;
  struct Handles;
  explicit Pkcs11Tokens(std::unique_ptr<Handles> handles);

  std::unique_ptr<Handles> handles_;
  std::vector<X509*> certificates_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CARD_PKCS11_TOKENS_H_
