// Loopback HTTP client pieces shared by the server's tests and benchmark:
// raw bytes out, one parsed response in.
#ifndef VESK_API_HTTP_TEST_SUPPORT_H_
#define VESK_API_HTTP_TEST_SUPPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

namespace vesk::testing {

// A client's TCP connection, the same on every system. Move-only.
class ClientSocket {
 public:
  struct State {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket{io};
    // How long one read waits; for ever when unset.
    std::optional<std::chrono::milliseconds> receive_timeout;
  };

  ClientSocket() = default;
  explicit ClientSocket(std::unique_ptr<State> state) : state_(std::move(state)) {}

  bool valid() const { return state_ && state_->socket.is_open(); }
  void reset() { state_.reset(); }
  // Ends the sending half: the peer reads the end of the stream.
  void shutdown_send() const {
    boost::system::error_code ignored;
    if (state_) state_->socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Connects to 127.0.0.1:port, from `source` when given (any 127/8 address).
inline ClientSocket connect_loopback(std::uint16_t port, const char* source = nullptr) {
  using boost::asio::ip::tcp;
  auto state = std::make_unique<ClientSocket::State>();
  boost::system::error_code ec;
  state->socket.open(tcp::v4(), ec);
  if (ec) return {};
  if (source != nullptr) {
    const auto local = boost::asio::ip::make_address_v4(source, ec);
    if (ec) return {};
    state->socket.bind(tcp::endpoint(local, 0), ec);
    if (ec) return {};
  }
  state->socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port), ec);
  if (ec) return {};
  state->socket.set_option(tcp::no_delay(true), ec);
  return ClientSocket(std::move(state));
}

inline bool send_all(const ClientSocket& socket, std::string_view bytes) {
  boost::system::error_code ec;
  boost::asio::write(socket.state().socket, boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

inline void set_receive_timeout(const ClientSocket& socket, std::chrono::milliseconds timeout) {
  socket.state().receive_timeout = timeout;
}

// One read of what has arrived, waiting up to the socket's receive time-out:
// the byte count, or 0 with `ec` set (timed_out when the time-out passed).
inline std::size_t receive_some(const ClientSocket& socket, char* data, std::size_t size,
                                boost::system::error_code& ec) {
  ClientSocket::State& s = socket.state();
  if (s.socket.available(ec) > 0 && !ec) return s.socket.read_some(boost::asio::buffer(data, size), ec);
  std::size_t n = 0;
  bool done = false;
  s.socket.async_read_some(boost::asio::buffer(data, size), [&](const boost::system::error_code& e, std::size_t k) {
    ec = e;
    n = k;
    done = true;
  });
  s.io.restart();
  if (s.receive_timeout) {
    s.io.run_for(*s.receive_timeout);
  } else {
    s.io.run();
  }
  if (!done) {
    boost::system::error_code ignored;
    s.socket.cancel(ignored);
    s.io.restart();
    s.io.run();
    if (ec == boost::asio::error::operation_aborted) ec = boost::asio::error::timed_out;
  }
  return n;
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
    char buffer[4096];
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = receive_some(socket_, buffer, sizeof buffer, ec);
      if (n > 0) {
        pending_.append(buffer, n);
        continue;
      }
      return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }
  }

 private:
  bool fill() {
    char buffer[65536];
    boost::system::error_code ec;
    const std::size_t n = receive_some(socket_, buffer, sizeof buffer, ec);
    if (n == 0) return false;
    pending_.append(buffer, n);
    return true;
  }

  const ClientSocket& socket_;
  std::string pending_;
};

}  // namespace vesk::testing

#endif  // VESK_API_HTTP_TEST_SUPPORT_H_
