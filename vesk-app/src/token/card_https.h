// HTTPS to TaxCore with the smart card's certificate and its PIN.
//
//   auto reply = https_request_with_card_certificate(apiUrl, uid, pin, "GET", "/api/v3/sdc/token",
//                                                    {{"Accept", "application/json"}}, "");
//   if (!reply) log_error("audit: " + reply.error());
//   else if (reply->status != 200) ...
//
// The card's certificate and key are reached through the system's store of
// them (platform/card/card_key_store.h). On Linux, PKCS#11: the module named by
// LUMIVANE_VESK_PKCS11_MODULE, else p11-kit's proxy; the certificate is the
// first one, over all tokens, whose subject serialNumber is the uid, and its
// token is logged in with the PIN once. On Windows, the current user's "MY"
// store: the first certificate in it with that serialNumber, its key given
// the PIN as "SmartCardPin" once. A refused PIN is never retried, so a real
// card does not lock. One HTTP/1.0 request per connection; the reply ends
// when the server closes it.
//
// The process keeps the store open, the key unlocked and the TLS session
// of the last request: a later request with the same uid and PIN opens
// nothing again, and resumes the session while the server accepts it, so
// the card signs nothing for it. The certificate list is read again only
// for another uid (another card), after a request that did not find the
// certificate, or after a failed unlocking or key.
//
// Thread-safety: calls that overlap wait for each other (the PKCS#11 module
// and what is kept are one per process). Never logs anything (least of all
// the PIN).
#ifndef VESK_TOKEN_CARD_HTTPS_H_
#define VESK_TOKEN_CARD_HTTPS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RawHttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // in reply order, duplicates kept; names trimmed and lower-cased
  std::string body;    // after the head, de-chunked when the reply is chunked
  bool operator==(const RawHttpResponse&) const = default;
};

struct CardHttpsOptions {
  std::string module;  // the PKCS#11 module to load
  std::chrono::milliseconds receive_timeout{std::chrono::seconds(60)};
};

// The module of LUMIVANE_VESK_PKCS11_MODULE (when set and not empty) or
// p11-kit's proxy, and the 60 s receive time-out.
CardHttpsOptions default_card_https_options();

// Any HTTP status is a result; the error is a text describing the failure.
// Only the host and port of `url` are used; `path` is the request target.
[[nodiscard]] std::expected<RawHttpResponse, std::string> https_request_with_card_certificate(
    const std::string& url, const std::string& uid, const std::string& pin, const std::string& method,
    const std::string& path, const HeaderList& headers, const std::string& body);

// The same with the module and time-out given (tests).
[[nodiscard]] std::expected<RawHttpResponse, std::string> https_request_with_card_certificate(
    const CardHttpsOptions& options, const std::string& url, const std::string& uid, const std::string& pin,
    const std::string& method, const std::string& path, const HeaderList& headers, const std::string& body);

struct HostAndPort {
  std::string host;
  std::uint16_t port = 443;
  bool operator==(const HostAndPort&) const = default;
};

// Every leading "https://" removed; the authority up to the first "/"; the
// host before its first ":"; the port between that ":" and the next one,
// 443 when absent or unreadable.
HostAndPort card_https_host_and_port(std::string_view url);

// The request bytes: request line, Host (without the port), the headers as
// given, Content-Length unless the body is empty and the method is exactly
// "GET", a blank line, the body.
std::string card_https_request_text(std::string_view method, std::string_view path, std::string_view host,
                                    const HeaderList& headers, std::string_view body);

// Splits a whole reply. Errors: "the server gave no answer" (no head end),
// "the server answered without a status".
[[nodiscard]] std::expected<RawHttpResponse, std::string> parse_http_response(std::string_view reply);

// The next line at or after `*position` that holds ":", as (trimmed,
// lower-cased name; trimmed value); `*position` moves past it. None when no
// line is left.
std::optional<std::pair<std::string, std::string>> next_header_line(std::span<const std::string> lines,
                                                                   std::size_t* position);

// Every header line of `lines` (lines without ":" skipped).
HeaderList collect_header_lines(std::span<const std::string> lines);

// The chunked transfer coding removed; a cut chunk and what follows it are
// dropped, a trailer is not read.
std::string decode_chunked(std::string_view body);

}  // namespace vesk

#endif  // VESK_TOKEN_CARD_HTTPS_H_
