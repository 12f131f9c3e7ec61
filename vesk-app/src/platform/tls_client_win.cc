// Windows build: TLS with the card's certificate (the system store's key
// through Schannel) is not built yet; every exchange fails at setup.
#include "platform/tls_client.h"

namespace vesk::platform {

std::expected<std::string, TlsExchangeError> tls_exchange(const std::string&, std::uint16_t,
                                                          const TlsClientIdentity&, std::string_view,
                                                          std::chrono::milliseconds) {
  return std::unexpected(TlsExchangeError{TlsExchangeError::Kind::setup,
                                          "TLS with the card's certificate is not available in the Windows build"});
}

}  // namespace vesk::platform
