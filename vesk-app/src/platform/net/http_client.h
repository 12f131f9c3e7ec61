// The program's HTTP client (libcurl, opened at the first request), in the
// two trust modes it needs.
//
//   HttpClient client({TrustMode::kSystemStore, std::chrono::seconds(15)});
//   auto r = client.request("GET", url, {{"Accept", "application/json"}});
//   if (!r) log_error(r.error());          // transport failure text
//   else if (r->status >= 400) ...         // error statuses are answers
//
// kSystemStore: the operating system's trust store (OpenSSL's default verify
// paths, which honour SSL_CERT_FILE / SSL_CERT_DIR). built_in_roots: the CA
// bundle embedded in the program at build time, nothing else.
// Each request is independent; no connection is reused across clients.
// When libcurl cannot be loaded every request fails with the loader's text.
#ifndef VESK_PLATFORM_NET_HTTP_CLIENT_H_
#define VESK_PLATFORM_NET_HTTP_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::platform {

enum class TrustMode { kSystemStore, kBuiltInRoots };

struct HttpClientOptions {
  TrustMode trust = TrustMode::kSystemStore;
  std::chrono::milliseconds timeout{15000};  // overall, per request
  // 0: libcurl's own connect time-out (within `timeout` all the same).
  std::chrono::milliseconds connect_timeout{0};
  // Redirects followed per request; 0 gives the redirect answer itself.
  long max_redirects = 0;
  // Schemes a redirect may lead to (libcurl's list form, "http,https").
  std::string redirect_protocols = "http,https";
  // With kBuiltInRoots: a PEM bundle standing in for the embedded one when
  // not empty. Only code builds this (a test's own CA); nothing read from
  // outside the program reaches it.
  std::string roots_override{};
};

// How much of an answer's body is read.
struct BodyLimit {
  std::size_t max_bytes = 0;
  // false: a longer body fails the request with an error text. true: the
  // first max_bytes are kept, the rest is not read and the request succeeds.
  bool truncate = false;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // names as received, in order
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(options) {}

  // `body` is sent when present (also when empty). The error is the client's
  // description of a transport failure (connection, TLS, time-out, a
  // malformed answer).
  [[nodiscard]] std::expected<HttpResponse, std::string> request(std::string_view method, const std::string& url,
                                                                 const HeaderList& headers,
                                                                 std::optional<std::string_view> body = std::nullopt,
                                                                 std::optional<BodyLimit> limit = std::nullopt) const;

 private:
  HttpClientOptions options_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NET_HTTP_CLIENT_H_
