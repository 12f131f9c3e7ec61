#include "platform/pkcs11_tokens.h"

#include <libp11.h>
#include <openssl/err.h>

#include <utility>

#include "platform/openssl_errors.h"

namespace vesk::platform {
namespace {

std::mutex& module_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

struct Pkcs11Tokens::Entry {
  PKCS11_SLOT* slot;
  PKCS11_CERT* cert;
};

struct Pkcs11Tokens::Handles {
  PKCS11_CTX* ctx = nullptr;
  bool loaded = false;
  PKCS11_SLOT* slots = nullptr;
  unsigned int slot_count = 0;
  std::vector<Entry> entries;

  ~Handles() {
    if (slots != nullptr) PKCS11_release_all_slots(ctx, slots, slot_count);
    if (loaded) PKCS11_CTX_unload(ctx);
    if (ctx != nullptr) PKCS11_CTX_free(ctx);
  }
};

Pkcs11Tokens::Pkcs11Tokens(std::unique_lock<std::mutex> lock, std::unique_ptr<Handles> handles)
    : lock_(std::move(lock)), handles_(std::move(handles)) {
  for (const Entry& e : handles_->entries) certificates_.push_back(e.cert->x509);
}

// The handles go before the lock, so the next user finds the module
// finalised.
Pkcs11Tokens::~Pkcs11Tokens() { handles_.reset(); }

std::expected<std::unique_ptr<Pkcs11Tokens>, std::string> Pkcs11Tokens::open(const std::string& module) {
  std::unique_lock<std::mutex> lock(module_mutex());
  ERR_clear_error();
  auto handles = std::make_unique<Handles>();
  handles->ctx = PKCS11_CTX_new();
  if (handles->ctx == nullptr) return std::unexpected("cannot start PKCS#11: " + drain_openssl_errors("out of memory"));
  if (PKCS11_CTX_load(handles->ctx, module.c_str()) != 0) {
    return std::unexpected("cannot load the PKCS#11 module " + module + ": " + drain_openssl_errors("load failed"));
  }
  handles->loaded = true;
  if (PKCS11_enumerate_slots(handles->ctx, &handles->slots, &handles->slot_count) != 0) {
    handles->slots = nullptr;
    return std::unexpected("cannot list the PKCS#11 slots of " + module + ": " +
                           drain_openssl_errors("enumeration failed"));
  }
  for (unsigned int i = 0; i < handles->slot_count; ++i) {
    PKCS11_SLOT* slot = &handles->slots[i];
    if (slot->token == nullptr || !slot->token->initialized) continue;
    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    // A token whose certificates cannot be listed cannot hold the card's
    // certificate for us; the others still may.
    if (PKCS11_enumerate_certs(slot->token, &certs, &count) != 0) continue;
    for (unsigned int j = 0; j < count; ++j) {
      if (certs[j].x509 != nullptr) handles->entries.push_back({slot, &certs[j]});
    }
  }
  ERR_clear_error();
  return std::unique_ptr<Pkcs11Tokens>(new Pkcs11Tokens(std::move(lock), std::move(handles)));
}

std::expected<EvpPkeyPtr, Pkcs11KeyError> Pkcs11Tokens::private_key(std::size_t index, const std::string& pin) {
  const Entry& entry = handles_->entries.at(index);
  ERR_clear_error();
  // One attempt only: a real card counts every refused PIN toward locking.
  if (PKCS11_login(entry.slot, 0, pin.c_str()) != 0) {
    const unsigned long e = ERR_peek_last_error();
    Pkcs11KeyError error;
    error.kind = Pkcs11KeyError::Kind::kPinRefused;
    error.code = ERR_GET_LIB(e) == ERR_get_CKR_code() ? static_cast<unsigned long>(ERR_GET_REASON(e)) : 0;
    error.text = drain_openssl_errors("login failed");
    return std::unexpected(std::move(error));
  }
  PKCS11_KEY* key = PKCS11_find_key(entry.cert);
  EVP_PKEY* pkey = key == nullptr ? nullptr : PKCS11_get_private_key(key);
  if (pkey == nullptr) {
    return std::unexpected(
        Pkcs11KeyError{Pkcs11KeyError::Kind::kNoKey, 0, drain_openssl_errors("the token has no private key for it")});
  }
  ERR_clear_error();
  return EvpPkeyPtr(pkey);
}

}  // namespace vesk::platform
