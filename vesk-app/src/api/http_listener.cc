/*
 * Opens the listening socket, blocking for options.pause after each failed attempt, and returns
 * the last error once options.attempts are used up, or "no attempt made" if that count is below
 * one.
 */
#include "api/http_listener.h"

#include <thread>

namespace vesk {

std::expected<ListenSocket, std::string> bind_http_listener(const std::string& host, std::uint16_t port,
                                                            const BindOptions& options) {
  std::string last_error = "no attempt made";
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    auto socket = platform::listen_tcp(host, port, options.backlog);
    if (socket) return socket;
    last_error = socket.error();
    std::this_thread::sleep_for(options.pause);
  }
  return std::unexpected(last_error);
}

}  // namespace vesk
