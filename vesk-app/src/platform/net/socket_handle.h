// Owner of a socket: a file descriptor on POSIX systems, a Winsock SOCKET
// (closed with closesocket) on Windows.
#ifndef VESK_PLATFORM_NET_SOCKET_HANDLE_H_
#define VESK_PLATFORM_NET_SOCKET_HANDLE_H_

#ifdef _WIN32
#include <cstdint>
#include <utility>
#else
#include "platform/files/unique_fd.h"
#endif

namespace vesk::platform {

#ifdef _WIN32
// A SOCKET as the system and Boost.Asio see it.
using NativeSocket = std::uintptr_t;

// Starts Winsock for the process once; later calls return at once.
void ensure_winsock();

// Closes a SOCKET.
void close_socket(std::uintptr_t socket);

class SocketHandle {
 public:
  static constexpr std::uintptr_t kInvalid = ~std::uintptr_t{0};
  SocketHandle() = default;
  explicit SocketHandle(std::uintptr_t socket) : socket_(socket) {}
  SocketHandle(SocketHandle&& other) noexcept : socket_(std::exchange(other.socket_, kInvalid)) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
      reset();
      socket_ = std::exchange(other.socket_, kInvalid);
    }
    return *this;
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() { reset(); }
  explicit operator bool() const { return socket_ != kInvalid; }
  std::uintptr_t get() const { return socket_; }
  // Gives the socket up without closing it.
  [[nodiscard]] std::uintptr_t release() { return std::exchange(socket_, kInvalid); }

 private:
  void reset() {
    if (socket_ != kInvalid) close_socket(std::exchange(socket_, kInvalid));
  }
  std::uintptr_t socket_ = kInvalid;
};
#else
using NativeSocket = int;
using SocketHandle = UniqueFd;
#endif

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NET_SOCKET_HANDLE_H_
