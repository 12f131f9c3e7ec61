// The bound, listening TCP socket of the local HTTP service.
//
//   auto listener = bind_http_listener("127.0.0.1", config.port);
//   if (!listener) { /* another instance holds the port */ }
//   auto server = HttpServer::start(std::move(*listener));
#ifndef VESK_API_HTTP_LISTENER_H_
#define VESK_API_HTTP_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace vesk {

// Owns a listening socket descriptor; closes it on destruction. Move-only.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(int fd) : fd_(fd) {}
  ListenSocket(ListenSocket&& other) noexcept : fd_(other.release()) {}
  ListenSocket& operator=(ListenSocket&& other) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket() { reset(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The port the socket is bound to (useful after binding port 0); 0 when
  // it cannot be read.
  std::uint16_t port() const;
  // Gives up ownership of the descriptor.
  [[nodiscard]] int release();
  void reset();

 private:
  int fd_ = -1;
};

struct BindOptions {
  int attempts = 10;
  // Pause after every failed attempt, the last one included.
  std::chrono::milliseconds pause{300};
  int backlog = 128;
};

// Binds `host` (an IPv4 literal: "127.0.0.1", or "0.0.0.0" for every
// interface) and `port` and listens. Every failure, whatever its kind, is
// retried after the pause; after the last attempt the error of that attempt
// is returned (its text is for diagnostics only). Never binds IPv6.
//
// The socket allows re-binding over connections in TIME_WAIT, so a restarted
// program gets its port back at once; it never lets a second listener share
// the port, which keeps the single-instance rule. It is close-on-exec.
[[nodiscard]] std::expected<ListenSocket, std::string> bind_http_listener(
    const std::string& host, std::uint16_t port, const BindOptions& options = {});

}  // namespace vesk

#endif  // VESK_API_HTTP_LISTENER_H_
