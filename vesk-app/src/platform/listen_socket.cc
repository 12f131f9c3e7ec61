// POSIX backend of listen_socket.h.
#include "platform/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vesk::platform {
namespace {

std::string system_text(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

}  // namespace

std::uint16_t ListenSocket::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (!valid() || ::getsockname(native(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

std::expected<ListenSocket, std::string> listen_tcp(const std::string& host, std::uint16_t port, int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + host);
  }
  SocketHandle fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(system_text("socket"));
  // Linux refuses to bind while old connections of the port sit in TIME_WAIT
  // unless SO_REUSEADDR is set; unlike other systems it still refuses a
  // second listener on the same port.
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(system_text("setsockopt"));
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_text("bind"));
  }
  if (::listen(fd.get(), backlog) != 0) return std::unexpected(system_text("listen"));
  return ListenSocket(std::move(fd));
}

std::expected<std::optional<AcceptedConnection>, std::string> accept_connection(NativeSocket listener) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    SocketHandle fd(::accept4(listener, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC));
    if (!fd) {
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return std::nullopt;
        // The peer gave up before the connection was taken, or (Linux) an
        // error already pending on the new connection: that one is lost,
        // the next may be fine.
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;
        default:
          return std::unexpected(system_text("accept"));
      }
    }
    AcceptedConnection connection{std::move(fd), {}};
    char text[INET6_ADDRSTRLEN] = {};
    if (length >= sizeof(sockaddr_in) && address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) connection.peer_address = text;
    } else if (length >= sizeof(sockaddr_in6) && address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) connection.peer_address = text;
    }
    return connection;
  }
}

}  // namespace vesk::platform
