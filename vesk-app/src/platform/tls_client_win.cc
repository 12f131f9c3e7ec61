// Windows build: TLS with the card's certificate (the system store's key
// through Schannel) is not built yet; every exchange fails at setup.
#include "platform/tls_client.h"

namespace vesk::platform {
namespace {

TlsExchangeError not_available() {
  return TlsExchangeError{TlsExchangeError::Kind::kSetup,
                          "TLS with the card's certificate is not available in the Windows build"};
}

}  // namespace

struct TlsClient::State {};

TlsClient::TlsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here, where State is complete; the header only declares it.
TlsClient::~TlsClient() = default;

std::expected<std::unique_ptr<TlsClient>, TlsExchangeError> TlsClient::create(const TlsClientIdentity&) {
  return std::unexpected(not_available());
}

std::expected<std::string, TlsExchangeError> TlsClient::exchange(const std::string&, std::uint16_t,
                                                                 std::string_view, std::chrono::milliseconds) {
  return std::unexpected(not_available());
}

std::expected<std::string, TlsExchangeError> tls_exchange(const std::string&, std::uint16_t,
                                                          const TlsClientIdentity&, std::string_view,
                                                          std::chrono::milliseconds) {
  return std::unexpected(not_available());
}

}  // namespace vesk::platform
