// One local HTTP request as the router sees it, and the reply it gives back.
// The server loop builds `ApiRequest` from what the client sent and writes
// `ApiReply` out as it stands (see api/http_server.h for what is dropped).
//
//   ApiReply handle(const ApiRequest& request) {
//     if (request.method == "GET" && request.path == "/ping") return {200, {}, "pong"};
//     return {404, {{"Content-Type", "application/json"}}, "{}"};
//   }
#ifndef VESK_API_API_TYPES_H_
#define VESK_API_API_TYPES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

// The largest request body handed on; what a client sends beyond it is
// dropped without an error.
inline constexpr std::size_t kMaxRequestBody = 1'048'576;

struct ApiRequest {
  // Upper-cased, also for methods the parser does not know ("get" -> "GET").
  std::string method;
  // The request target exactly as received: path and query, not decoded.
  std::string path;
  // At most kMaxRequestBody bytes.
  std::string body;
  // Every header keyed by its lower-cased name, value as received; of
  // repeated names the later one wins.
  std::map<std::string, std::string> headers;
  // True for a peer on 127.0.0.0/8 or ::1; false for any other peer and
  // when the peer's address is unknown.
  bool from_loopback = false;
};

struct ApiReply {
  std::uint16_t status = 200;
  // Sent in this order. Names or values outside printable ASCII are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Turns one request into its reply. Called on the server thread only, one
// request at a time.
using ApiHandler = std::function<ApiReply(const ApiRequest&)>;

}  // namespace vesk

#endif  // VESK_API_API_TYPES_H_
