// The bound, listening TCP socket of the local HTTP service.
//
//   auto listener = bind_http_listener("127.0.0.1", config.port);
//   if (!listener) { /* another instance holds the port */ }
//   auto server = HttpServer::start(std::move(*listener));
#ifndef VESK_API_HTTP_LISTENER_H_
#define VESK_API_HTTP_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/net/listen_socket.h"

namespace vesk {

using platform::ListenSocket;

struct BindOptions {
  int attempts = 10;
  // Pause after every failed attempt, the last one included.
  std::chrono::milliseconds pause{300};
  int backlog = 128;
};

// Binds `host` (an IPv4 literal: "127.0.0.1", or "0.0.0.0" for every
// interface) and `port` and listens. Every failure, whatever its kind, is
// retried after the pause; after the last attempt the error of that attempt
// is returned (its text is for diagnostics only). Never binds IPv6.
//
// Each attempt is platform::listen_tcp: a restarted program gets its port
// back at once over connections in TIME_WAIT, a second listener never shares
// the port (the single-instance rule), and programs started later do not
// inherit the socket.
[[nodiscard]] std::expected<ListenSocket, std::string> bind_http_listener(
    const std::string& host, std::uint16_t port, const BindOptions& options = {});

}  // namespace vesk

#endif  // VESK_API_HTTP_LISTENER_H_
