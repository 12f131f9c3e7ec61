// Loopback HTTP client pieces shared by the server's tests and benchmark:
// raw bytes out, one parsed response in.
#ifndef VESK_API_HTTP_TEST_SUPPORT_H_
#define VESK_API_HTTP_TEST_SUPPORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::testing {

class ClientSocket {
 public:
  ClientSocket() = default;
  explicit ClientSocket(int fd) : fd_(fd) {}
  ClientSocket(ClientSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ClientSocket& operator=(ClientSocket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~ClientSocket() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Connects to 127.0.0.1:port, from `source` when given (any 127/8 address).
inline ClientSocket connect_loopback(std::uint16_t port, const char* source = nullptr) {
  ClientSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return socket;
  if (source != nullptr) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return {};
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  int on = 1;
  ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return socket;
}

inline bool send_all(const ClientSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

inline void set_receive_timeout(const ClientSocket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size()) {
        bool same = true;
        for (std::size_t i = 0; i < n.size(); ++i) {
          if ((n[i] | 0x20) != (name[i] | 0x20)) same = false;
        }
        if (same) return v;
      }
    }
    return std::nullopt;
  }
};

// Reads HTTP responses from one connection; keeps bytes that arrive early.
class ResponseReader {
 public:
  explicit ResponseReader(const ClientSocket& socket) : socket_(socket) {}

  // One response. With `expect_body` false (a reply to HEAD, or a 1xx) the
  // Content-Length is not read as a body. Nothing on time-out, EOF or error.
  std::optional<ClientResponse> next(bool expect_body = true) {
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    ClientResponse response;
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return std::nullopt;
    response.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t next_end = head.find("\r\n", pos);
      if (next_end == std::string::npos) next_end = head.size();
      std::string line = head.substr(pos, next_end - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::size_t value_start = line.find_first_not_of(' ', colon + 1);
        response.headers.emplace_back(
            line.substr(0, colon),
            value_start == std::string::npos ? "" : line.substr(value_start));
      }
      pos = next_end + 2;
    }
    auto length = response.header("Content-Length");
    if (expect_body && length) {
      std::size_t n = std::stoul(*length);
      while (pending_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      response.body = pending_.substr(0, n);
      pending_.erase(0, n);
    }
    return response;
  }

  // True when the peer closed the connection (EOF or reset) before the
  // receive time-out.
  bool closed_by_peer() {
    char byte;
    for (;;) {
      ssize_t n = ::recv(socket_.fd(), &byte, 1, 0);
      if (n == 0) return true;
      if (n > 0) {
        pending_.push_back(byte);
        continue;
      }
      if (errno == EINTR) continue;
      return errno == ECONNRESET;
    }
  }

 private:
  bool fill() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::recv(socket_.fd(), buffer, sizeof buffer, 0);
      if (n > 0) {
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  const ClientSocket& socket_;
  std::string pending_;
};

}  // namespace vesk::testing

#endif  // VESK_API_HTTP_TEST_SUPPORT_H_
