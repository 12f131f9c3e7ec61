// Linux backend of card_key_store.h: the tokens of a PKCS#11 module.
#include "platform/card/card_key_store.h"

#include "platform/crypto/openssl_handles.h"
#include "platform/card/pkcs11_tokens.h"

namespace vesk::platform {

struct CardKey::State {
  EvpPkeyPtr key;
};

CardKey::CardKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
CardKey::~CardKey() = default;
CardKey::CardKey(CardKey&&) noexcept = default;
CardKey& CardKey::operator=(CardKey&&) noexcept = default;

struct CardKeyStore::Handles {
  std::unique_ptr<Pkcs11Tokens> tokens;
};

CardKeyStore::CardKeyStore(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
CardKeyStore::~CardKeyStore() = default;

std::expected<std::unique_ptr<CardKeyStore>, std::string> CardKeyStore::open(const std::string& module) {
  auto tokens = Pkcs11Tokens::open(module);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  auto handles = std::make_unique<Handles>();
  handles->tokens = std::move(*tokens);
  return std::unique_ptr<CardKeyStore>(new CardKeyStore(std::move(handles)));
}

const std::vector<X509*>& CardKeyStore::certificates() const { return handles_->tokens->certificates(); }

std::expected<CardKey, CardKeyError> CardKeyStore::unlock(std::size_t index, const std::string& pin) {
  auto key = handles_->tokens->private_key(index, pin);
  if (!key) {
    const bool refused = key.error().kind == Pkcs11KeyError::Kind::kPinRefused;
    return std::unexpected(CardKeyError{refused ? CardKeyError::Kind::kPinRefused : CardKeyError::Kind::kNoKey,
                                        key.error().code, std::move(key.error().text)});
  }
  auto state = std::make_unique<CardKey::State>();
  state->key = std::move(*key);
  return CardKey(std::move(state));
}

std::expected<std::unique_ptr<TlsClient>, TlsExchangeError> CardKeyStore::tls_client(std::size_t index,
                                                                                     const CardKey& key) {
  return TlsClient::create({certificates()[index], key.state_->key.get()});
}

bool CardKeyStore::key_failed() const { return handles_->tokens->key_failed(); }

bool CardKeyStore::looks_again_for_missing() { return false; }

}  // namespace vesk::platform
