// The smart card's certificates and the private keys behind them, as the
// system presents them: on Linux the PKCS#11 tokens of a module
// (platform/card/pkcs11_tokens.h); on Windows the current user's "MY"
// certificate store, which the system fills when a card is inserted, with
// each key in the system's key storage.
//
//   auto store = platform::CardKeyStore::open(module);   // the module: Linux only
//   if (!store) return store.error();
//   std::size_t i = ...;                                  // by (*store)->certificates()
//   auto key = (*store)->unlock(i, pin);                  // one try, never retried
//   auto client = (*store)->tls_client(i, *key);          // TLS with that certificate
//
// Lifetime: a CardKey and every TlsClient made from it are destroyed
// before their CardKeyStore; the X509 objects of certificates() belong to
// the store.
//
// Thread-safety: as Pkcs11Tokens on Linux (at most one store at a time);
// none of its own on Windows. One user at a time.
#ifndef VESK_PLATFORM_CARD_CARD_KEY_STORE_H_
#define VESK_PLATFORM_CARD_CARD_KEY_STORE_H_

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "platform/net/tls_client.h"

namespace vesk::platform {

struct CardKeyError {
  enum class Kind {
    kPinRefused,  // the key refused the PIN; `code` is the system's status
    kNoKey,       // no usable private key for the certificate; `text` says why
    kStore,       // the certificate store failed; `text` is the whole message
  };
  Kind kind = Kind::kNoKey;
  unsigned long code = 0;  // PKCS#11 return value (Linux) or NCrypt status (Windows)
  std::string text;
};

// An unlocked private key, the key of one of the store's certificates.
class CardKey {
 public:
  struct State;
  explicit CardKey(std::unique_ptr<State> state);
  ~CardKey();
  CardKey(CardKey&&) noexcept;
  CardKey& operator=(CardKey&&) noexcept;

 private:
  friend class CardKeyStore;
  std::unique_ptr<State> state_;
};

class CardKeyStore {
 public:
  // Linux: loads the PKCS#11 `module` and lists its tokens' certificates.
  // Windows: opens the current user's "MY" store and lists its
  // certificates in the store's order (`module` is not used). A
  // certificate that does not parse as X.509 is left out. The error is
  // the library's or the system's text.
  [[nodiscard]] static std::expected<std::unique_ptr<CardKeyStore>, std::string> open(const std::string& module);

  ~CardKeyStore();
  CardKeyStore(const CardKeyStore&) = delete;
  CardKeyStore& operator=(const CardKeyStore&) = delete;

  const std::vector<X509*>& certificates() const;

  // Unlocks the private key of certificates()[index] with `pin`, tried
  // exactly once. Linux: a user login to its token. Windows: the
  // certificate found again in a second opening of "MY", its key through
  // the system's key storage (never with a dialog), the PIN given to it as
  // its "SmartCardPin"; the key handle itself is not kept (the system keeps
  // the PIN for the card). REQUIRES: index < certificates().size().
  [[nodiscard]] std::expected<CardKey, CardKeyError> unlock(std::size_t index, const std::string& pin);

  // A TLS client with certificates()[index] and `key`, its unlocked key.
  [[nodiscard]] std::expected<std::unique_ptr<TlsClient>, TlsExchangeError> tls_client(std::size_t index,
                                                                                       const CardKey& key);

  // Whether the key has failed since it was unlocked (a private-key
  // operation on Linux, a handshake with the certificate on Windows): the
  // card may be gone, and its users should open the store again.
  bool key_failed() const;

  // Whether a certificate that is not in the store is worth looking for
  // again at the next request. Windows: yes, the system adds it when the
  // card is inserted and reading the store costs the card nothing. Linux:
  // no, reading the tokens again has the module probe every reader, which
  // holds the card up for the till; the store is read again for another
  // card (uid) or after a failed unlocking.
  static bool looks_again_for_missing();

 private:
  struct Handles;
  explicit CardKeyStore(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_CARD_CARD_KEY_STORE_H_
