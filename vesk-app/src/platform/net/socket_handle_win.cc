#include "platform/net/socket_handle.h"

#include <winsock2.h>

#include <mutex>

namespace vesk::platform {

void ensure_winsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never cleaned up: sockets live until the process ends.
    WSADATA data{};
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

void close_socket(std::uintptr_t socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace vesk::platform
