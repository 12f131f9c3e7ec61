// Windows backend of udp_socket.h over Winsock.
#include "platform/net/udp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/net/resolve.h"

namespace vesk::platform {
namespace {

SOCKET raw(const SocketHandle& handle) { return static_cast<SOCKET>(handle.get()); }

std::string last_error_text() { return errno_text(::WSAGetLastError()); }

}  // namespace

std::expected<UdpSocket, std::string> UdpSocket::open() {
  ensure_winsock();
  // Overlapped as socket() makes them: wine applies the receive time-out
  // to such sockets only.
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::unexpected(last_error_text());
  SocketHandle fd(static_cast<std::uintptr_t>(s));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::unexpected(last_error_text());
  return UdpSocket(std::move(fd));
}

std::expected<void, std::string> UdpSocket::set_receive_timeout(std::chrono::milliseconds timeout) {
  const DWORD millis = static_cast<DWORD>(timeout.count());
  if (::setsockopt(raw(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&millis), sizeof millis) != 0) {
    return std::unexpected(last_error_text());
  }
  return {};
}

std::expected<void, std::string> UdpSocket::connect(const std::string& host, std::uint16_t port) {
  auto resolved = resolve(host, port, SOCK_DGRAM);
  if (!resolved) return std::unexpected(resolved.error());
  int last_error = WSAEHOSTUNREACH;
  for (addrinfo* a = resolved->get(); a != nullptr; a = a->ai_next) {
    if (::connect(raw(fd_), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return {};
    last_error = ::WSAGetLastError();
  }
  return std::unexpected(errno_text(last_error));
}

std::expected<void, std::string> UdpSocket::send(std::span<const std::uint8_t> bytes) {
  if (::send(raw(fd_), reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0) ==
      SOCKET_ERROR) {
    return std::unexpected(last_error_text());
  }
  return {};
}

std::expected<std::size_t, std::string> UdpSocket::receive(std::span<std::uint8_t> buffer) {
  const int n = ::recv(raw(fd_), reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0);
  if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
  const int error = ::WSAGetLastError();
  // The rest of a longer datagram is dropped, as elsewhere.
  if (error == WSAEMSGSIZE) return buffer.size();
  if (error == WSAESHUTDOWN) return 0;
  // The contract's text of an expired receive time-out, as on Linux.
  if (error == WSAETIMEDOUT) return std::unexpected(std::string("Connection timed out"));
  return std::unexpected(errno_text(error));
}

}  // namespace vesk::platform
