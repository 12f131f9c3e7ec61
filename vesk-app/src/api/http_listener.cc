#include "api/http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vesk {

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

std::uint16_t ListenSocket::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

int ListenSocket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void ListenSocket::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

std::expected<ListenSocket, std::string> try_bind(const std::string& host, std::uint16_t port,
                                                  int backlog) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + host);
  }
  ListenSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  // Linux refuses to bind while old connections of the port sit in TIME_WAIT
  // unless SO_REUSEADDR is set; unlike other systems it still refuses a
  // second listener on the same port.
  int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return std::unexpected(std::string("setsockopt: ") + std::strerror(errno));
  }
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  if (::listen(socket.fd(), backlog) != 0) {
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  }
  return socket;
}

}  // namespace

std::expected<ListenSocket, std::string> bind_http_listener(const std::string& host,
                                                            std::uint16_t port,
                                                            const BindOptions& options) {
  std::string last_error = "no attempt made";
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    auto socket = try_bind(host, port, options.backlog);
    if (socket) return socket;
    last_error = socket.error();
    std::this_thread::sleep_for(options.pause);
  }
  return std::unexpected(last_error);
}

}  // namespace vesk
