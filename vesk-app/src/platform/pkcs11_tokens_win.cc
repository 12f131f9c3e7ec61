// Windows build: the card's certificate and key are not reached through
// PKCS#11 there (the system's certificate store holds them), so no token
// is ever found.
#include "platform/pkcs11_tokens.h"

namespace vesk::platform {

struct Pkcs11Tokens::Handles {};

Pkcs11Tokens::Pkcs11Tokens(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

Pkcs11Tokens::~Pkcs11Tokens() = default;

std::expected<std::unique_ptr<Pkcs11Tokens>, std::string> Pkcs11Tokens::open(const std::string& module) {
  return std::unexpected("PKCS#11 module " + module + ": not available in the Windows build");
}

std::expected<EvpPkeyPtr, Pkcs11KeyError> Pkcs11Tokens::private_key(std::size_t, const std::string&) {
  return std::unexpected(Pkcs11KeyError{Pkcs11KeyError::Kind::kNoKey, 0, "not available in the Windows build"});
}

bool Pkcs11Tokens::key_failed() const { return false; }

}  // namespace vesk::platform
