// A listening IPv4 TCP socket: what the local HTTP service accepts its
// connections on.
//
//   auto socket = platform::listen_tcp("127.0.0.1", 7777, 128);
//   if (!socket) { /* the port is taken, or the address is not ours */ }
//   acceptor.assign(tcp::v4(), socket->release());
//   ...once the listener is readable:
//   auto taken = platform::accept_connection(acceptor.native_handle());
//
// Errors are the system's text, prefixed with the call that failed
// ("bind: Address already in use").
#ifndef VESK_PLATFORM_LISTEN_SOCKET_H_
#define VESK_PLATFORM_LISTEN_SOCKET_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/socket_handle.h"

namespace vesk::platform {

// Owns a listening socket; closes it on destruction. Move-only.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(SocketHandle socket) : socket_(std::move(socket)) {}

  bool valid() const { return static_cast<bool>(socket_); }
  // The system's handle, still owned by this object.
  NativeSocket native() const { return socket_.get(); }
  // The port the socket is bound to (useful after binding port 0); 0 when
  // it cannot be read.
  std::uint16_t port() const;
  // Gives up ownership of the handle.
  [[nodiscard]] NativeSocket release() { return socket_.release(); }
  // Closes the socket now.
  void reset() { socket_ = SocketHandle(); }

 private:
  SocketHandle socket_;
};

// One attempt: creates a TCP socket, binds `host` (an IPv4 literal;
// "0.0.0.0" is every interface) and `port`, and listens with `backlog`.
// Never binds IPv6. Nothing is retried here.
//
// The socket is not inherited by programs this one starts. It lets a
// restarted program bind over connections of the port still in TIME_WAIT,
// yet never lets a second listener share the port (the single-instance
// rule rests on that).
[[nodiscard]] std::expected<ListenSocket, std::string> listen_tcp(const std::string& host, std::uint16_t port,
                                                                  int backlog);

// A connection taken off a listening socket.
struct AcceptedConnection {
  SocketHandle socket;
  // The peer's IP address as text ("127.0.0.1", "::1"), as the accept call
  // itself gave it: asking the socket afterwards fails once the peer has
  // reset the connection, though its bytes can still be read. Empty when the
  // system named no address.
  std::string peer_address;
};

// Takes the next connection waiting on `listener` without waiting for one:
// nothing when none is waiting. Connections the peer abandoned before they
// could be taken are skipped. The connection is not inherited by programs
// this one starts. An error (out of descriptors, for example) is the
// system's text ("accept: Too many open files").
// REQUIRES: `listener` listens and is in non-blocking mode.
[[nodiscard]] std::expected<std::optional<AcceptedConnection>, std::string> accept_connection(
    NativeSocket listener);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_LISTEN_SOCKET_H_
