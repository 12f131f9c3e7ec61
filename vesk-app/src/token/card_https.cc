#include "token/card_https.h"

namespace vesk {

// The TLS client with the card's key comes with the TaxCore link; until then
// every request fails, so forwarding answers 502.
std::expected<RawHttpResponse, std::string> https_request_with_card_certificate(
    const std::string&, const std::string&, const std::string&, const std::string&, const std::string&,
    const std::vector<std::pair<std::string, std::string>>&, const std::string&) {
  return std::unexpected("TLS with the card's certificate is not available in this build");
}

}  // namespace vesk
