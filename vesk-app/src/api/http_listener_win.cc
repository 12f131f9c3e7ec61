// Windows backend of http_listener.h over Winsock. The SOCKET is kept in
// the int of ListenSocket: Windows socket handles are kernel handles,
// whose values fit in 32 bits.
#include "api/http_listener.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <thread>

#include "platform/resolve.h"
#include "platform/socket_handle.h"

namespace vesk {
namespace {

SOCKET to_socket(int fd) { return static_cast<SOCKET>(static_cast<unsigned int>(fd)); }

std::string wsa_text(const char* what) { return std::string(what) + ": " + platform::errno_text(::WSAGetLastError()); }

}  // namespace

ListenSocket& ListenSocket::operator=(ListenSocket&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

std::uint16_t ListenSocket::port() const {
  sockaddr_in address{};
  int length = sizeof address;
  if (fd_ < 0 || ::getsockname(to_socket(fd_), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

int ListenSocket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void ListenSocket::reset() {
  if (fd_ >= 0) ::closesocket(to_socket(fd_));
  fd_ = -1;
}

namespace {

std::expected<ListenSocket, std::string> try_bind(const std::string& host, std::uint16_t port, int backlog) {
  platform::ensure_winsock();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + host);
  }
  // Not inherited by the programs this one starts. No SO_REUSEADDR: on
  // Windows it would let a second listener take the port; without it old
  // connections in TIME_WAIT do not block the bind.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(wsa_text("socket"));
  ListenSocket socket(static_cast<int>(s));
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(wsa_text("bind"));
  }
  if (::listen(s, backlog) != 0) return std::unexpected(wsa_text("listen"));
  return socket;
}

}  // namespace

std::expected<ListenSocket, std::string> bind_http_listener(const std::string& host, std::uint16_t port,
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
