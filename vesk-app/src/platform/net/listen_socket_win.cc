// Windows backend of listen_socket.h over Winsock.
#include "platform/net/listen_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net/resolve.h"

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

void keep_from_child_processes(NativeSocket) {}

}  // namespace vesk::platform
