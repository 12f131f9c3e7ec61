// POSIX backend of listen_socket.h.
#include "platform/net/listen_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

void keep_from_child_processes(NativeSocket connection) { ::fcntl(connection, F_SETFD, FD_CLOEXEC); }

}  // namespace vesk::platform
