// HTTPS to TaxCore with the smart card's certificate and its PIN.
#ifndef VESK_TOKEN_CARD_HTTPS_H_
#define VESK_TOKEN_CARD_HTTPS_H_

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct RawHttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // de-chunked
};

// Any HTTP status is a result; the error is a text describing the failure.
[[nodiscard]] std::expected<RawHttpResponse, std::string> https_request_with_card_certificate(
    const std::string& url, const std::string& uid, const std::string& pin, const std::string& method,
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& body);

}  // namespace vesk

#endif  // VESK_TOKEN_CARD_HTTPS_H_
