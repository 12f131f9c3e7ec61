// Requests to TaxCore's SDC API with the access token, other than the token
// request itself (which needs the card's certificate, token/card_https.h).
//
//   TaxCoreClient client{trim_base_url(credentials.apiUrl), token.token};
//   auto reply = taxcore_request(client, "PUT", "/api/v3/sdc/status", "true");
//   if (!reply) return reply.error();                    // transport failure
//   if (reply->status != 200) ... cut_reply_body(reply->body, kReplyCut) ...
//
// Thread-safety: holds no lock; callers never hold the state mutex around it.
#ifndef VESK_AUDIT_TAXCORE_CLIENT_H_
#define VESK_AUDIT_TAXCORE_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/http_client.h"

namespace vesk {

// The base URL and token of one service cycle. The token is a secret: never
// logged.
struct TaxCoreClient {
  std::string base;   // the card's TaxCore API URL without trailing "/"
  std::string token;  // sent as TaxCoreAuthenticationToken
};

struct TaxCoreReply {
  std::uint16_t status = 0;
  std::string body;  // valid UTF-8
  bool operator==(const TaxCoreReply&) const = default;
};

inline constexpr std::chrono::seconds kSdcTimeout{60};
inline constexpr std::size_t kTokenReplyCut = 200;  // characters of a refused token reply
inline constexpr std::size_t kReplyCut = 300;       // characters of any other refused reply

// `url` with every trailing "/" removed.
std::string trim_base_url(std::string_view url);

// The first `n` characters of `body` read as UTF-8, invalid bytes replaced
// by U+FFFD.
std::string cut_reply_body(std::string_view body, std::size_t n);

// What taxcore_request sends: URL = base + path; the headers
// TaxCoreAuthenticationToken, Accept and Content-Type (application/json) on
// every request; the body only when given.
struct SdcRequest {
  std::string method;
  std::string url;
  platform::HeaderList headers;
  std::optional<std::string> body;
};
SdcRequest build_sdc_request(const TaxCoreClient& client, std::string_view method, std::string_view path,
                             std::optional<std::string_view> body);

// The request over the operating system's trust store with 60 s overall.
// Every HTTP status is a reply; a body that is not UTF-8 and every transport
// failure give an error text.
[[nodiscard]] std::expected<TaxCoreReply, std::string> taxcore_request(const TaxCoreClient& client,
                                                                       std::string_view method,
                                                                       std::string_view path,
                                                                       std::optional<std::string_view> body);

// The seam through which the service loop and the acknowledgements reach
// TaxCore; tests give a fake.
using TaxCoreTransport = std::function<std::expected<TaxCoreReply, std::string>(
    const TaxCoreClient&, std::string_view method, std::string_view path, std::optional<std::string_view> body)>;

// A transport that calls taxcore_request.
TaxCoreTransport default_taxcore_transport();

// A transport's reply to an HTTP answer: the status and the body, which must
// be valid UTF-8.
[[nodiscard]] std::expected<TaxCoreReply, std::string> sdc_reply_from(const platform::HttpResponse& response);

}  // namespace vesk

#endif  // VESK_AUDIT_TAXCORE_CLIENT_H_
