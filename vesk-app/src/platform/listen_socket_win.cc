// Windows backend of listen_socket.h over Winsock.
#include "platform/listen_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "platform/resolve.h"

namespace vesk::platform {
namespace {

std::string system_text(const char* call) { return std::string(call) + ": " + errno_text(::WSAGetLastError()); }

}  // namespace

std::uint16_t ListenSocket::port() const {
  sockaddr_in address{};
  int length = sizeof address;
  if (!valid() || ::getsockname(static_cast<SOCKET>(native()), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::expected<ListenSocket, std::string> listen_tcp(const std::string& host, std::uint16_t port, int backlog) {
  ensure_winsock();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return std::unexpected("not an IPv4 address: " + host);
  }
  // Not inherited by the programs this one starts. No SO_REUSEADDR: on
  // Windows it would let a second listener take the port; without it old
  // connections in TIME_WAIT do not block the bind.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(system_text("socket"));
  ListenSocket socket{SocketHandle(static_cast<NativeSocket>(s))};
  if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(system_text("bind"));
  }
  if (::listen(s, backlog) != 0) return std::unexpected(system_text("listen"));
  return socket;
}

std::expected<std::optional<AcceptedConnection>, std::string> accept_connection(NativeSocket listener) {
  for (;;) {
    sockaddr_storage address{};
    int length = sizeof address;
    const SOCKET s = ::accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&address), &length);
    if (s == INVALID_SOCKET) {
      const int error = ::WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return std::nullopt;
      // The peer gave up before the connection was taken: the next may be
      // fine.
      if (error == WSAECONNRESET || error == WSAECONNABORTED || error == WSAEINTR) continue;
      return std::unexpected("accept: " + errno_text(error));
    }
    AcceptedConnection connection{SocketHandle(static_cast<NativeSocket>(s)), {}};
    // Programs this one starts inherit no handles anyway; the flag keeps it
    // so should one ever be started otherwise.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    char text[INET6_ADDRSTRLEN] = {};
    if (length >= static_cast<int>(sizeof(sockaddr_in)) && address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text) != nullptr) connection.peer_address = text;
    } else if (length >= static_cast<int>(sizeof(sockaddr_in6)) && address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text) != nullptr) connection.peer_address = text;
    }
    return connection;
  }
}

}  // namespace vesk::platform
