// The clock check of the service thread: one SNTP exchange with the TaxCore
// environment's time server (or the built-in one), published in
// ClockReading when it succeeds.
//
//   if (clock_check_due(now)) check_clock(state);
//
// Thread-safety: runs on the service thread. Holds the state mutex only to
// look up the environment; the UDP exchange runs without any lock.
#ifndef VESK_AUDIT_CLOCK_CHECK_H_
#define VESK_AUDIT_CLOCK_CHECK_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "lpfr/service_state.h"

namespace vesk {

// A public NTP server, used when the environment names none.
inline constexpr std::string_view kDefaultTimeServer = "pool.ntp.org";

inline constexpr std::uint16_t kNtpPort = 123;
inline constexpr std::int64_t kClockCheckInterval = 21600;    // s, while the gate is open
inline constexpr std::int64_t kClockRecheckInterval = 60;     // s, while receipts are refused

struct ClockCheckOptions {
  std::uint16_t port = kNtpPort;
  std::string default_server = std::string(kDefaultTimeServer);
  std::chrono::milliseconds receive_timeout{10000};
};

// The host of a time server text: after its last "://", before the first
// "/" or ":". May be empty.
std::string time_server_host(std::string_view server);

// Whether the check is due at `now` (UTC Unix seconds): 60 s after the last
// successful check while the gate refuses receipts, 21,600 s otherwise.
bool clock_check_due(std::int64_t now);

// Time server minus computer in whole seconds (truncated toward zero) from
// an answer and the Unix milliseconds right before sending (t1) and right
// after receiving (t4). The error is "the time server sent no time".
[[nodiscard]] std::expected<std::int64_t, std::string> sntp_offset(const std::array<std::uint8_t, 48>& answer,
                                                                   std::int64_t t1_ms, std::int64_t t4_ms);

struct ClockMeasurement {
  std::int64_t offset = 0;      // s
  std::int64_t checked_at = 0;  // Unix seconds of the answer
};

// One SNTP exchange with `host`; the error is the system's, the resolver's
// or sntp_offset's text.
[[nodiscard]] std::expected<ClockMeasurement, std::string> measure_clock(const std::string& host,
                                                                         std::uint16_t port,
                                                                         std::chrono::milliseconds receive_timeout);

// The whole check: server from the environment, exchange, publication in
// ClockReading and the log lines ("clock: off by ..." beyond 180 s,
// "clock: {server} did not answer: {error}" on failure, which publishes
// nothing).
void check_clock(ServiceState& state, const ClockCheckOptions& options = {});

}  // namespace vesk

#endif  // VESK_AUDIT_CLOCK_CHECK_H_
