// A listening IPv4 TCP socket: what the local HTTP service accepts its
// connections on.
//
//   auto socket = platform::listen_tcp("127.0.0.1", 7777, 128);
//   if (!socket) { /* the port is taken, or the address is not ours */ }
//   acceptor.assign(tcp::v4(), socket->release());
//
// Errors are the system's text, prefixed with the call that failed
// ("bind: Address already in use").
#ifndef VESK_PLATFORM_NET_LISTEN_SOCKET_H_
#define VESK_PLATFORM_NET_LISTEN_SOCKET_H_

#include <cstdint>
#include <expected>
#include <string>

#include "platform/net/socket_handle.h"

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

// Keeps an accepted connection from the programs this one starts later.
// Windows starts them without inheriting handles, so there it does nothing.
void keep_from_child_processes(NativeSocket connection);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NET_LISTEN_SOCKET_H_
