#include "platform/net/udp_socket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/net/resolve.h"

namespace vesk::platform {

std::expected<UdpSocket, std::string> UdpSocket::open() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return UdpSocket(std::move(fd));
}

std::expected<void, std::string> UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> UdpSocket::connect(const std::string& host, std::uint16_t port) {
  auto resolved = resolve(host, port, SOCK_DGRAM);
  if (!resolved) return std::unexpected(resolved.error());
  const AddrInfoList& list = *resolved;
  int last_error = EHOSTUNREACH;
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    if (::connect(fd_.get(), a->ai_addr, a->ai_addrlen) == 0) return {};
    last_error = errno;
  }
  return std::unexpected(errno_text(last_error));
}

std::expected<void, std::string> UdpSocket::send(std::span<const std::uint8_t> bytes) {
  ssize_t n;
  do {
    n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<std::size_t, std::string> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == ESHUTDOWN) return 0;  // a shut-down socket reads as an empty datagram
  if (n < 0) {
    // SO_RCVTIMEO reports its expiry as EAGAIN.
    const int error = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
    return std::unexpected(errno_text(error));
  }
  return static_cast<std::size_t>(n);
}

}  // namespace vesk::platform
