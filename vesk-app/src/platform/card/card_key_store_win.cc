// Windows backend of card_key_store.h: the current user's "MY" store
// (crypt32), the key through the system's key storage (CNG), the PIN as the
// key's "SmartCardPin" property.
#include "platform/card/card_key_store.h"

#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <cstring>

#include "platform/crypto/openssl_handles.h"
#include "platform/text/win32_text.h"

namespace vesk::platform {
namespace {

struct StoreClose {
  void operator()(void* store) const { ::CertCloseStore(static_cast<HCERTSTORE>(store), 0); }
};
using StorePtr = std::unique_ptr<void, StoreClose>;

struct ContextFree {
  void operator()(const CERT_CONTEXT* context) const { ::CertFreeCertificateContext(context); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

// The context of `store` whose encoded bytes are those of `wanted`; null
// when none is.
ContextPtr find_same_certificate(HCERTSTORE store, const CERT_CONTEXT& wanted) {
  const CERT_CONTEXT* context = nullptr;
  while ((context = ::CertEnumCertificatesInStore(store, context)) != nullptr) {
    if (context->cbCertEncoded == wanted.cbCertEncoded &&
        std::memcmp(context->pbCertEncoded, wanted.pbCertEncoded, wanted.cbCertEncoded) == 0) {
      return ContextPtr(context);  // the enumeration stops: the context is ours to free
    }
  }
  return nullptr;
}

}  // namespace

// Nothing is held: the key handle is freed once it has the PIN, and
// Schannel opens the key again through the certificate.
struct CardKey::State {};

CardKey::CardKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
CardKey::~CardKey() = default;
CardKey::CardKey(CardKey&&) noexcept = default;
CardKey& CardKey::operator=(CardKey&&) noexcept = default;

// Members are destroyed bottom up: the contexts before their store.
struct CardKeyStore::Handles {
  StorePtr store;
  std::vector<ContextPtr> contexts;  // beside `parsed`, one for one
  std::vector<X509Ptr> parsed;
  std::vector<X509*> certificates;
  bool handshake_failed = false;
};

CardKeyStore::CardKeyStore(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
CardKeyStore::~CardKeyStore() = default;

std::expected<std::unique_ptr<CardKeyStore>, std::string> CardKeyStore::open(const std::string&) {
  auto handles = std::make_unique<Handles>();
  handles->store.reset(::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
  if (!handles->store) return std::unexpected(win32_error_text(::GetLastError()));
  const CERT_CONTEXT* context = nullptr;
  while ((context = ::CertEnumCertificatesInStore(handles->store.get(), context)) != nullptr) {
    const unsigned char* bytes = context->pbCertEncoded;
    X509Ptr parsed(d2i_X509(nullptr, &bytes, static_cast<long>(context->cbCertEncoded)));
    if (!parsed) continue;  // not X.509: never the card's
    handles->certificates.push_back(parsed.get());
    handles->parsed.push_back(std::move(parsed));
    handles->contexts.emplace_back(::CertDuplicateCertificateContext(context));
  }
  return std::unique_ptr<CardKeyStore>(new CardKeyStore(std::move(handles)));
}

const std::vector<X509*>& CardKeyStore::certificates() const { return handles_->certificates; }

std::expected<CardKey, CardKeyError> CardKeyStore::unlock(std::size_t index, const std::string& pin) {
  using Kind = CardKeyError::Kind;
  // The key is asked of a second opening of the store, the form in which
  // the system hands out a card's key.
  StorePtr store(::CertOpenSystemStoreW(0, L"MY"));
  if (!store) return std::unexpected(CardKeyError{Kind::kStore, 0, "cannot open the Windows certificate store"});
  ContextPtr context = find_same_certificate(store.get(), *handles_->contexts[index]);
  if (!context) return std::unexpected(CardKeyError{Kind::kStore, 0, "the card's certificate is not in the Windows store"});

  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  DWORD key_spec = 0;
  BOOL caller_frees = FALSE;
  if (!::CryptAcquireCertificatePrivateKey(context.get(), CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                           nullptr, &key, &key_spec, &caller_frees)) {
    return std::unexpected(CardKeyError{Kind::kNoKey, 0, win32_error_text(::GetLastError())});
  }
  if (key_spec != CERT_NCRYPT_KEY_SPEC) {
    // A CryptoAPI key despite the flag (wine does this): not a handle the
    // property call may be given.
    if (caller_frees) ::CryptReleaseContext(key, 0);
    return std::unexpected(CardKeyError{Kind::kNoKey, 0, "the system gave no CNG key for the certificate"});
  }
  // UTF-16 with its terminating NUL, the NUL counted in the size.
  std::wstring wide = widen(pin);
  const SECURITY_STATUS status =
      ::NCryptSetProperty(key, L"SmartCardPin", reinterpret_cast<BYTE*>(wide.data()),
                          static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)), 0);
  ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
  if (caller_frees) ::NCryptFreeObject(key);
  if (status != 0) {
    return std::unexpected(CardKeyError{Kind::kPinRefused, static_cast<unsigned long>(status), ""});
  }
  handles_->handshake_failed = false;
  return CardKey(std::make_unique<CardKey::State>());
}

std::expected<std::unique_ptr<TlsClient>, TlsExchangeError> CardKeyStore::tls_client(std::size_t index,
                                                                                     const CardKey&) {
  return TlsClient::create({handles_->contexts[index].get(), &handles_->handshake_failed});
}

bool CardKeyStore::key_failed() const { return handles_->handshake_failed; }

bool CardKeyStore::looks_again_for_missing() { return true; }

}  // namespace vesk::platform
