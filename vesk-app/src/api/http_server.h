// The local HTTP/1.1 server: a network thread accepts connections and reads
// requests on all of them at once; each complete request goes into one queue,
// from which a single consumer (the server thread) takes one at a time and
// answers it.
//
//   auto server = HttpServer::start(std::move(listener));
//   if (!server) return;
//   for (;;) {
//     auto incoming = (*server)->wait_request(std::chrono::milliseconds(500));
//     if (incoming) (*server)->reply(*incoming, handle(incoming->request));
//   }
//
// What a request carries: see ApiRequest. Its from_loopback comes from the
// peer address that the accept call gave with the connection; a connection
// whose peer address is unknown is not from this computer. Reading a request
// never involves the consumer: a slow or idle client costs one connection
// slot and nothing else. A connection reads its next request only after the
// reply to the previous one is written (keep-alive as HTTP/1.1 and 1.0 define
// it; bytes of requests sent ahead wait unread), so the queue never holds
// more than one request per connection.
//
// Limits:
//  - at most `max_connections` connections are open. When a new connection
//    arrives at the limit, of the connections that wait on their peer (for a
//    request, for the rest of one, or to take more of a reply of which it
//    has taken nothing for 100 ms), the one whose peer last sent or took
//    bytes longest ago is closed to make room; a stalled reply only when no
//    connection waiting for a request can go (a reply cut so is lost to its
//    client). Connections whose request is with the consumer (queued or
//    handled) and replies still being taken are kept; when every connection
//    is such, the newcomer waits, and those after it wait in the listen
//    backlog, until a connection closes, turns idle, or its reply stalls.
//  - a request must begin within `idle_timeout` of the moment the connection
//    started waiting for it (also between keep-alive requests); from its
//    first byte, its header and body must arrive within `request_timeout`.
//  - a body is kept up to kMaxRequestBody bytes; the rest is read and
//    dropped so the connection stays usable. A body that cannot be read to
//    its end (error, time-out, the client stops sending) goes on as far as it
//    came, and the connection closes after the reply (at once after a
//    time-out: the reply is not sent).
//  - a request the parser refuses (bad syntax, header over 8 KiB) closes its
//    connection without a reply.
//  - "Expect: 100-continue" is answered with "100 Continue" before the body
//    is read.
//
// Thread-safety: wait_request, reply, close, port, open_connections may be
// called from any thread; the intended use is one consumer thread.
#ifndef VESK_API_HTTP_SERVER_H_
#define VESK_API_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_types.h"
#include "api/http_listener.h"

namespace vesk {

// The Server header of every reply that has none of its own; a copy of the
// program that finds its port taken tells itself by it.
inline constexpr std::string_view kServerHeader = "Lumivane Vesk";

struct ServerOptions {
  std::size_t max_connections = 64;
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds request_timeout{5'000};
  std::chrono::milliseconds write_timeout{30'000};
};

class HttpServer {
 public:
  class Connection;  // internal

  // One request taken from the queue, with the connection to answer on.
  // REQUIRES: does not outlive the HttpServer it came from.
  struct Incoming {
    ApiRequest request;
    std::shared_ptr<Connection> connection;
  };

  // Takes over `listener` (bound and listening) and starts the network
  // thread. Fails only when the listener cannot be adopted.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> start(
      ListenSocket listener, const ServerOptions& options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Closes the server.
  ~HttpServer();

  // The next complete request, or nothing after `timeout` (or at once when
  // the server is closed).
  std::optional<Incoming> wait_request(std::chrono::milliseconds timeout);

  // Sends `reply` on the request's connection without waiting for the write;
  // a failure to send is dropped. Status, then the reply's headers in order;
  // a header whose name is not an HTTP token or whose value holds a control
  // character (below 0x20 but tab, or 0x7F) is left out (other bytes, UTF-8
  // among them, are sent as they are), and so are Content-Length and
  // Transfer-Encoding (the framing is the server's). Date and Server are
  // added when the reply has none. 1xx, 204 and 304 go without a body; a
  // reply to HEAD carries the length of its body but not the body.
  void reply(const Incoming& incoming, ApiReply reply);

  // Releases the listening socket, closes every connection, ends the network
  // thread and drops queued requests. Idempotent.
  void close();
  bool is_open() const;

  std::uint16_t port() const;
  // Connections open right now (for diagnostics and tests).
  std::size_t open_connections() const;
  // Complete requests waiting for wait_request (for diagnostics and tests).
  std::size_t queued_requests() const;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The request a connection reads from a peer that sends `bytes`, at most
// `piece` bytes per read, and then stops sending: the same parser, limits and
// body cut as above, from_loopback set. Nothing when the connection would
// close without a request (bad syntax, a header over 8 KiB or cut short).
// Bytes behind the request are left unread. The request reading without a
// socket, for tests and fuzzing.
std::optional<ApiRequest> read_request_bytes(std::string_view bytes,
                                             std::size_t piece = static_cast<std::size_t>(-1));

// Whether a peer address text ("127.0.0.2", "::1", "192.168.1.5") counts as
// this computer: IPv4 127.0.0.0/8 or IPv6 ::1. An empty or unreadable text
// means the peer is unknown, which never counts as this computer.
bool is_loopback_peer(std::string_view address);

}  // namespace vesk

#endif  // VESK_API_HTTP_SERVER_H_
