#include "audit/clock_check.h"

#include <cstdlib>
#include <optional>

#include "audit/clock_gate.h"
#include "base/error_log.h"
#include "base/messages.h"
#include "card/environment.h"
#include "platform/net/udp_socket.h"

namespace vesk {
namespace {

// NTP counts from 1900 and Unix from 1970, and 2208988800 seconds lie between them.
constexpr std::int64_t kNtpToUnixMs = 2208988800LL * 1000;

// Reads four bytes, so at may be 44 at most. Each byte is widened first, because shifting a plain
// int by 24 could reach its sign bit.
std::uint32_t big_endian_u32(const std::array<std::uint8_t, 48>& b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
         std::uint32_t{b[at + 3]};
}

std::int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The environment's ntpServer; none without a card, an environment or a
// server in it.
std::optional<std::string> environment_time_server(ServiceState& state) {
  // The lock ends with this function, so the network wait in check_clock does not hold the state
  // mutex.
  auto locked = state.lock();
  Card* card = locked->element ? locked->element->as_card() : nullptr;
  if (card == nullptr) return std::nullopt;
  auto env = get_environment(*card);
  if (!env || env->ntpServer.empty()) return std::nullopt;
  return env->ntpServer;
}

}  // namespace

std::string time_server_host(std::string_view server) {
  const std::size_t scheme = server.rfind("://");
  if (scheme != std::string_view::npos) server.remove_prefix(scheme + 3);
  return std::string(server.substr(0, server.find_first_of("/:")));
}

bool clock_check_due(std::int64_t now) {
  const std::int64_t since = now - clock_reading().checkedAt.load();
  return since >= (clock_offset_error() ? kClockRecheckInterval : kClockCheckInterval);
}

std::expected<std::int64_t, std::string> sntp_offset(const std::array<std::uint8_t, 48>& answer,
                                                     std::int64_t t1_ms, std::int64_t t4_ms) {
  const std::uint32_t seconds = big_endian_u32(answer, 40);
  if (seconds == 0) return std::unexpected("the time server sent no time");
  // Held in 64 bits so that the multiplication by 1000 fits. A fraction of 0x80000000 is half a
  // second and gives 500 ms.
  const std::uint64_t fraction = big_endian_u32(answer, 44);
  const std::int64_t server =
      static_cast<std::int64_t>(seconds) * 1000 + static_cast<std::int64_t>((fraction * 1000) >> 32) - kNtpToUnixMs;
  // Takes the server's time as that of the middle of the exchange. With t1 at 10000, t4 at 10200
  // and the server at 13100, the offset is 3000 ms, or 3 s. A positive offset means that the
  // computer is behind.
  const std::int64_t middle = (t1_ms + t4_ms) / 2;
  return (server - middle) / 1000;
}

std::expected<ClockMeasurement, std::string> measure_clock(const std::string& host, std::uint16_t port,
                                                           std::chrono::milliseconds receive_timeout) {
  auto socket = platform::UdpSocket::open();
  if (!socket) return std::unexpected(socket.error());
  if (auto r = socket->set_receive_timeout(receive_timeout); !r) return std::unexpected(r.error());
  if (auto r = socket->connect(host, port); !r) return std::unexpected(r.error());
  std::array<std::uint8_t, 48> request{};
  request[0] = 0x1B;  // leap indicator 0, version 3, mode 3 (client)
  // Read after connecting, so the time spent finding the host does not shift the middle.
  const std::int64_t t1 = unix_ms_now();
  if (auto r = socket->send(request); !r) return std::unexpected(r.error());
  std::array<std::uint8_t, 48> answer{};  // a short datagram leaves the rest zero
  auto received = socket->receive(answer);
  if (!received) return std::unexpected(received.error());
  const std::int64_t t4 = unix_ms_now();
  // Without all four bytes of its seconds an answer holds no usable time.
  if (*received < 44) return std::unexpected("the time server sent no time");
  auto offset = sntp_offset(answer, t1, t4);
  if (!offset) return std::unexpected(offset.error());
  return ClockMeasurement{*offset, t4 / 1000};
}

void check_clock(ServiceState& state, const ClockCheckOptions& options) {
  const std::string server = environment_time_server(state).value_or(options.default_server);
  auto measured = measure_clock(time_server_host(server), options.port, options.receive_timeout);
  if (!measured) {
    log_error("clock: " + server + " did not answer: " + measured.error());
    return;
  }
  publish_clock_reading(measured->offset, measured->checked_at);
  // The absolute value catches a clock that is ahead as well as one that is behind.
  if (std::llabs(measured->offset) > kClockOffsetLimit) {
    log_error("clock: off by " + std::to_string(measured->offset) + " s from " + server +
              "; receipts are refused until " + std::string(computer_clock_name()) + " is right");
  }
}

}  // namespace vesk
