// A connected IPv4 UDP socket for one request/answer exchange (the time
// check).
//
//   auto s = platform::UdpSocket::open();                 // 0.0.0.0, any port
//   if (s) r = s->set_receive_timeout(10s), s->connect(host, 123), s->send(bytes), s->receive(buffer);
//
// Every error is the system's or the resolver's text.
#ifndef VESK_PLATFORM_NET_UDP_SOCKET_H_
#define VESK_PLATFORM_NET_UDP_SOCKET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/net/socket_handle.h"

namespace vesk::platform {

class UdpSocket {
 public:
  // A UDP socket bound to 0.0.0.0 with port 0.
  [[nodiscard]] static std::expected<UdpSocket, std::string> open();

  [[nodiscard]] std::expected<void, std::string> set_receive_timeout(std::chrono::milliseconds timeout);

  // Resolves `host` and connects to each address in turn until one
  // succeeds; addresses of another family simply fail. The error is the
  // last connection error, or the resolver's text.
  [[nodiscard]] std::expected<void, std::string> connect(const std::string& host, std::uint16_t port);

  [[nodiscard]] std::expected<void, std::string> send(std::span<const std::uint8_t> bytes);

  // One datagram into `buffer` (the rest of a longer one is dropped); its
  // length. The receive time-out is an error ("Connection timed out").
  [[nodiscard]] std::expected<std::size_t, std::string> receive(std::span<std::uint8_t> buffer);

 private:
  explicit UdpSocket(SocketHandle fd) : fd_(std::move(fd)) {}
  SocketHandle fd_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NET_UDP_SOCKET_H_
