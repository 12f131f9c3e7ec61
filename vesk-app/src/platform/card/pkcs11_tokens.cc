#include "platform/card/pkcs11_tokens.h"

#include <libp11.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <atomic>
#include <condition_variable>
#include <utility>

#include "platform/crypto/openssl_errors.h"
#include "platform/card/pcsc.h"

namespace vesk::platform {
namespace {

// At most one Pkcs11Tokens exists: open() waits while `open` is set. A flag
// rather than a held mutex, since the object may die in another thread
// than the one that opened it.
struct ModuleUse {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;  // GUARDED_BY(mutex)
};

ModuleUse& module_use() {
  static ModuleUse use;
  return use;
}

// libp11 hands out legacy RSA keys whose method calls the module. To hold
// the PC/SC lock around the module's part of a signature, the key handed
// out is an RSA key of ours with the same public half whose private-key
// operations call libp11's key under the lock. OpenSSL 3 has no other way to
// wrap such a key short of a provider, hence the deprecated RSA interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct WrappedRsa {
  RSA* inner;                               // libp11's key, one reference
  std::shared_ptr<std::atomic<bool>> failed;  // shared with the Pkcs11Tokens
};

int wrapped_index() {
  static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

int wrapped_private(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding, bool decrypt) {
  auto* w = static_cast<WrappedRsa*>(RSA_get_ex_data(rsa, wrapped_index()));
  if (w == nullptr) return -1;
  int n;
  {
    auto lock = pcsc::library_lock();
    n = decrypt ? RSA_private_decrypt(flen, from, to, w->inner, padding)
                : RSA_private_encrypt(flen, from, to, w->inner, padding);
  }
  if (n < 0) w->failed->store(true);
  return n;
}

int wrapped_encrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return wrapped_private(flen, from, to, rsa, padding, false);
}

int wrapped_decrypt(int flen, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
  return wrapped_private(flen, from, to, rsa, padding, true);
}

// libp11's own finish (run when `inner` goes) calls the module.
int wrapped_finish(RSA* rsa) {
  auto* w = static_cast<WrappedRsa*>(RSA_get_ex_data(rsa, wrapped_index()));
  if (w != nullptr) {
    RSA_set_ex_data(rsa, wrapped_index(), nullptr);
    {
      auto lock = pcsc::library_lock();
      RSA_free(w->inner);
    }
    delete w;
  }
  return 1;
}

const RSA_METHOD* wrapped_method() {
  static const RSA_METHOD* method = [] {
    RSA_METHOD* m = RSA_meth_new("PKCS#11 key under the PC/SC lock", RSA_FLAG_EXT_PKEY);
    const RSA_METHOD* plain = RSA_PKCS1_OpenSSL();
    if (m == nullptr || RSA_meth_set_pub_enc(m, RSA_meth_get_pub_enc(plain)) != 1 ||
        RSA_meth_set_pub_dec(m, RSA_meth_get_pub_dec(plain)) != 1 ||
        RSA_meth_set_priv_enc(m, wrapped_encrypt) != 1 || RSA_meth_set_priv_dec(m, wrapped_decrypt) != 1 ||
        RSA_meth_set_finish(m, wrapped_finish) != 1) {
      return static_cast<RSA_METHOD*>(nullptr);
    }
    return m;
  }();
  return method;
}

// The wrapped key of libp11's `key` (consumed); none when it is no RSA key
// or OpenSSL refuses (the caller then keeps libp11's key).
EVP_PKEY* wrap_rsa_key(EVP_PKEY* key, const std::shared_ptr<std::atomic<bool>>& failed) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || wrapped_method() == nullptr) return nullptr;
  RSA* inner = EVP_PKEY_get1_RSA(key);
  if (inner == nullptr) return nullptr;
  const BIGNUM* n = nullptr;
  const BIGNUM* e = nullptr;
  RSA_get0_key(inner, &n, &e, nullptr);
  RSA* outer = RSA_new();
  BIGNUM* n_copy = n == nullptr ? nullptr : BN_dup(n);
  BIGNUM* e_copy = e == nullptr ? nullptr : BN_dup(e);
  EVP_PKEY* wrapped = EVP_PKEY_new();
  if (outer == nullptr || n_copy == nullptr || e_copy == nullptr || wrapped == nullptr ||
      RSA_set_method(outer, wrapped_method()) != 1 || RSA_set0_key(outer, n_copy, e_copy, nullptr) != 1) {
    BN_free(n_copy);
    BN_free(e_copy);
    RSA_free(outer);
    EVP_PKEY_free(wrapped);
    RSA_free(inner);
    return nullptr;
  }
  auto* state = new WrappedRsa{inner, failed};
  if (RSA_set_ex_data(outer, wrapped_index(), state) != 1) {
    delete state;
    RSA_free(outer);
    EVP_PKEY_free(wrapped);
    RSA_free(inner);
    return nullptr;
  }
  // From here `outer` owns `inner`: its finish frees it.
  if (EVP_PKEY_assign_RSA(wrapped, outer) != 1) {
    RSA_free(outer);
    EVP_PKEY_free(wrapped);
    return nullptr;
  }
  EVP_PKEY_free(key);  // `inner` keeps libp11's key alive
  return wrapped;
}

#pragma GCC diagnostic pop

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

  std::shared_ptr<std::atomic<bool>> key_failed = std::make_shared<std::atomic<bool>>(false);

  ~Handles() {
    auto lock = pcsc::library_lock();
    if (slots != nullptr) PKCS11_release_all_slots(ctx, slots, slot_count);
    if (loaded) PKCS11_CTX_unload(ctx);
    if (ctx != nullptr) PKCS11_CTX_free(ctx);
  }
};

bool Pkcs11Tokens::key_failed() const { return handles_->key_failed->load(); }

Pkcs11Tokens::Pkcs11Tokens(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {
  for (const Entry& e : handles_->entries) certificates_.push_back(e.cert->x509);
}

// The handles go first, so the next user finds the module finalised.
Pkcs11Tokens::~Pkcs11Tokens() {
  handles_.reset();
  ModuleUse& use = module_use();
  {
    std::lock_guard<std::mutex> lock(use.mutex);
    use.open = false;
  }
  use.released.notify_one();
}

std::expected<std::unique_ptr<Pkcs11Tokens>, std::string> Pkcs11Tokens::open(const std::string& module) {
  ModuleUse& use = module_use();
  {
    std::unique_lock<std::mutex> lock(use.mutex);
    use.released.wait(lock, [&] { return !use.open; });
    use.open = true;
  }
  // Until the object exists, a failure gives the module back here.
  struct Giveback {
    ModuleUse* use;
    ~Giveback() {
      if (use == nullptr) return;
      {
        std::lock_guard<std::mutex> lock(use->mutex);
        use->open = false;
      }
      use->released.notify_one();
    }
  } giveback{&use};
  ERR_clear_error();
  auto handles = std::make_unique<Handles>();
  // Released before `handles` can be destroyed (which takes it again).
  auto pcsc_lock = pcsc::library_lock();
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
  giveback.use = nullptr;
  return std::unique_ptr<Pkcs11Tokens>(new Pkcs11Tokens(std::move(handles)));
}

std::expected<EvpPkeyPtr, Pkcs11KeyError> Pkcs11Tokens::private_key(std::size_t index, const std::string& pin) {
  const Entry& entry = handles_->entries.at(index);
  ERR_clear_error();
  auto pcsc_lock = pcsc::library_lock();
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
  pcsc_lock.unlock();
  ERR_clear_error();
  if (EVP_PKEY* wrapped = wrap_rsa_key(pkey, handles_->key_failed)) return EvpPkeyPtr(wrapped);
  return EvpPkeyPtr(pkey);
}

}  // namespace vesk::platform
