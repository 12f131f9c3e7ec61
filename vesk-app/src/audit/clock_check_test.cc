#include "audit/clock_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "audit/clock_gate.h"
#include "base/error_log.h"
#include "lpfr/no_secure_element.h"
#include "lpfr/temp_dir_test_util.h"
#include "platform/files/unique_fd.h"

namespace vesk {
namespace {

// Seconds from 1900-01-01, where NTP time starts, to 1970-01-01, where Unix time starts.
constexpr std::int64_t kNtpEpochOffset = 2208988800LL;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An SNTP answer whose transmit time is `unix_ms` (Unix milliseconds).
std::vector<std::uint8_t> answer_at(std::int64_t unix_ms) {
  std::vector<std::uint8_t> a(48, 0);
  a[0] = 0x1C;  // version 3, mode 4 (server); never read
  // Unix second 1750000000 becomes 3958988800, which still fits the unsigned 32-bit seconds field.
  const auto seconds = static_cast<std::uint32_t>(unix_ms / 1000 + kNtpEpochOffset);
  // Rounded up, so that the reader's floor gives the milliseconds back.
  const auto fraction = static_cast<std::uint32_t>((((unix_ms % 1000) << 32) + 999) / 1000);
  // Both halves are big-endian: seconds in bytes 40 to 43, the fraction in units of 1/2^32 s in
  // bytes 44 to 47. For 900 ms the fraction is 3865470567; rounded down to 3865470566 it would
  // read back as 899 ms.
  for (int i = 0; i < 4; ++i) {
    a[40 + i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
    a[44 + i] = static_cast<std::uint8_t>(fraction >> (24 - 8 * i));
  }
  return a;
}

// A time server on 127.0.0.1 that answers each request with what
// `answer(request)` gives (nothing when it gives an empty vector).
class SntpResponder {
 public:
  // Binding to port 0 lets the system pick a free port, so tests don't need the privileged port
  // 123 and don't collide with another server.
  explicit SntpResponder(std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer)
      : answer_(std::move(answer)), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    // After the bind, getsockname overwrites `a` with the port that was really assigned.
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last: the socket is bound and port_ is set before serve() runs, and a request that
    // arrives earlier than the first poll waits in the socket's queue.
    thread_ = std::thread([this] { serve(); });
  }
  // The join must come before the members are destroyed, because serve() uses the socket and
  // answer_ until it sees stop_.
  ~SntpResponder() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  const std::vector<std::uint8_t>& last_request() const { return last_request_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The 20 ms limit bounds how long the destructor waits for the loop to notice stop_ when no
      // request comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      // Larger than the 48 bytes expected, so an overlong request shows up in the comparison
      // instead of being cut to the right size.
      std::vector<std::uint8_t> request(512);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &len);
      if (n < 0) continue;
      request.resize(static_cast<std::size_t>(n));
      // Stored before the atomic counter goes up: a test that has seen requests() reach 1 can read
      // the vector without a lock, as long as no further request is on its way.
      last_request_ = request;
      ++requests_;
      const std::vector<std::uint8_t> reply = answer_(request);
      if (!reply.empty()) {
        ::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::vector<std::uint8_t> last_request_;
  std::thread thread_;
};

// A server whose clock runs `ahead_ms` ahead of this computer's.
std::unique_ptr<SntpResponder> server_ahead_by(std::int64_t ahead_ms) {
  // The time is taken when the request arrives, not when the server is created, so a slow start of
  // the test doesn't shift the offset.
  return std::make_unique<SntpResponder>(
      [ahead_ms](const std::vector<std::uint8_t>&) { return answer_at(unix_ms() + ahead_ms); });
}

class ClockCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    publish_clock_reading(0, 0);
    set_log_directory(logs_.path());
    state_ = std::make_unique<ServiceState>(dir_.path(),
                                            LockedState{default_config(), "", std::make_unique<NoSecureElement>()});
  }
  void TearDown() override {
    set_log_directory(std::nullopt);
    publish_clock_reading(0, 0);
  }

  // The text names port 9, yet the exchange must go to `port`, where the responder listens; the
  // log lines still show the whole text.
  ClockCheckOptions options(std::uint16_t port) {
    ClockCheckOptions o;
    o.port = port;
    o.default_server = "udp://127.0.0.1:9/ignored";  // only the host counts
    // Keeps the case without an answer to about 0.3 s instead of the default 10 s.
    o.receive_timeout = std::chrono::milliseconds(300);
    return o;
  }

  testing::TempDir dir_;
  testing::TempDir logs_;
  std::unique_ptr<ServiceState> state_;
};

TEST(ClockServerHost, KeepsOnlyTheHost) {
  struct Case {
    const char* server;
    const char* host;
  } cases[] = {
      {"time.example", "time.example"},
      {"ntp://time.example:124/path", "time.example"},
      {"a://b://c", "c"},
      {"time.example/x:1", "time.example"},
      {"time.example:123", "time.example"},
      {"", ""},
      {"udp://", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(time_server_host(c.server), c.host) << c.server;
}

// The fifth case fixes the rounding of the midpoint: t - 500 and t + 501 must average to t, giving
// 1000 ms and so 1 s. An offset of 999.5 ms would be truncated to 0.
TEST(ClockOffset, ComputesFromTheTransmitTime) {
  const std::int64_t t = 1750000000000;  // Unix ms
  struct Case {
    std::int64_t server_ms, t1, t4, want;
  } cases[] = {
      {t + 180900, t, t, 180},
      {t + 181200, t, t, 181},
      {t - 181200, t, t, -181},
      {t - 999, t, t, 0},  // truncated toward zero, not floored
      {t + 1000, t - 500, t + 501, 1},  // middle of send and receive
      {t + 5500, t, t + 3, 5},
  };
  for (const Case& c : cases) {
    auto offset = sntp_offset(
        [&] {
          std::array<std::uint8_t, 48> a{};
          auto v = answer_at(c.server_ms);
          std::copy(v.begin(), v.end(), a.begin());
          return a;
        }(),
        c.t1, c.t4);
    ASSERT_TRUE(offset);
    // On failure this prints the server's distance from t in milliseconds, which identifies the
    // case.
    EXPECT_EQ(*offset, c.want) << c.server_ms - t;
  }
  std::array<std::uint8_t, 48> zero{};
  zero[44] = 0xFF;  // a fraction alone is no time
  auto none = sntp_offset(zero, t, t);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the time server sent no time");
}

TEST_F(ClockCheck, PublishesTheOffsetAndLogsBeyondTheLimit) {
  // Each ahead_ms lies at least 100 ms from a whole second, so the small delay on loopback doesn't
  // change the expected result: 180900 ms stays 180 s, inside the limit, and 181200 ms gives 181
  // s, beyond it.
  struct Case {
    std::int64_t ahead_ms;
    std::int64_t offset;
    bool refused;
  } cases[] = {{180900, 180, false}, {181200, 181, true}, {-181200, -181, true}, {-2500, -2, false}};
  for (const Case& c : cases) {
    auto server = server_ahead_by(c.ahead_ms);
    // Whole seconds, like checkedAt; together with the upper bound below it brackets the moment of
    // the answer.
    const std::int64_t before = unix_ms() / 1000;
    check_clock(*state_, options(server->port()));
    EXPECT_EQ(clock_reading().offset.load(), c.offset) << c.ahead_ms;
    EXPECT_GE(clock_reading().checkedAt.load(), before);
    EXPECT_LE(clock_reading().checkedAt.load(), unix_ms() / 1000);
    EXPECT_EQ(clock_offset_error().has_value(), c.refused) << c.ahead_ms;
    ASSERT_EQ(server->requests(), 1);
    std::vector<std::uint8_t> request(48, 0);
    // 0x1B is version 3, mode 3 (client); the other 47 bytes of the request must be zero.
    request[0] = 0x1B;
    EXPECT_EQ(server->last_request(), request);
  }
  // Collected once after the loop, so the log holds the lines of the four cases: two offsets must
  // appear and the two within the limit must not.
  const std::string log = collect_error_logs();
  EXPECT_NE(log.find("clock: off by 181 s from udp://127.0.0.1:9/ignored; receipts are refused until the computer's "
                     "clock is right\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("clock: off by -181 s from udp://127.0.0.1:9/ignored;"), std::string::npos) << log;
  EXPECT_EQ(log.find("off by 180 "), std::string::npos) << log;
  EXPECT_EQ(log.find("off by -2 "), std::string::npos) << log;
}

TEST_F(ClockCheck, FailuresPublishNothing) {
  // A closed gate stays closed while the server cannot be read.
  publish_clock_reading(-400, 1234);
  // Only the seconds are cleared; the fraction stays, and the answer must still count as having no
  // time.
  const std::vector<std::uint8_t> zero_seconds = [] {
    auto a = answer_at(unix_ms());
    a[40] = a[41] = a[42] = a[43] = 0;
    return a;
  }();
  struct Case {
    const char* what;
    std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> answer;
    const char* error;
  } cases[] = {
      {"no answer", [](const auto&) { return std::vector<std::uint8_t>(); }, "Connection timed out"},
      {"transmit seconds 0", [&](const auto&) { return zero_seconds; }, "the time server sent no time"},
      {"a datagram shorter than 44 bytes (its seconds are cut)",
       [](const auto&) {
         // 43 bytes end just before the last byte of the seconds (byte 43), so the field is
         // incomplete.
         auto a = answer_at(unix_ms());
         a.resize(43);
         return a;
       },
       "the time server sent no time"},
  };
  for (const Case& c : cases) {
    SntpResponder server(c.answer);
    check_clock(*state_, options(server.port()));
    // -400 and 1234 differ from anything these answers could produce, so a write to either field
    // would be noticed.
    EXPECT_EQ(clock_reading().offset.load(), -400) << c.what;
    EXPECT_EQ(clock_reading().checkedAt.load(), 1234) << c.what;
    const std::string log = collect_error_logs();
    EXPECT_NE(log.find(std::string("clock: udp://127.0.0.1:9/ignored did not answer: ") + c.error + "\n"),
              std::string::npos)
        << c.what << "\n"
        << log;
  }
  ClockCheckOptions unnamed = options(9);
  unnamed.default_server = "ntp://:123";  // an empty host cannot be resolved
  check_clock(*state_, unnamed);
  // Only the start of the line is compared, because the rest is the resolver's own text and varies
  // between systems.
  EXPECT_NE(collect_error_logs().find("clock: ntp://:123 did not answer: "), std::string::npos);
  EXPECT_EQ(clock_reading().offset.load(), -400);
}

TEST_F(ClockCheck, TheDefaultServerStandsInForAMissingEnvironment) {
  ClockCheckOptions defaults;
  EXPECT_EQ(defaults.port, 123);
  EXPECT_EQ(defaults.default_server, kDefaultTimeServer);
  EXPECT_EQ(defaults.receive_timeout, std::chrono::seconds(10));
  // The external mode's element is no card: the default server is asked.
  auto server = server_ahead_by(0);
  // Port and timeout come from the test options; only the server name is replaced below.
  ClockCheckOptions o = options(server->port());
  o.default_server = "localhost";  // may resolve to ::1 first: the IPv4 socket moves on
  check_clock(*state_, o);
  EXPECT_EQ(server->requests(), 1);
  // The few milliseconds between the two clock readings truncate to 0, whatever their sign.
  EXPECT_EQ(clock_reading().offset.load(), 0);
  EXPECT_GT(clock_reading().checkedAt.load(), 0);
}

TEST_F(ClockCheck, IsDueByTheGate) {
  const std::int64_t now = 1750000000;
  EXPECT_TRUE(clock_check_due(now));  // checkedAt 0: the first cycle checks at once
  // 180 s is still within the limit, so the long interval applies: not due after 21,599 s, due
  // after 21,600 s.
  publish_clock_reading(180, now);
  EXPECT_FALSE(clock_check_due(now + 21599));
  EXPECT_TRUE(clock_check_due(now + 21600));
  // One second beyond the limit closes the gate and shortens the wait to 60 s, so a corrected
  // clock is noticed quickly.
  publish_clock_reading(-181, now);
  EXPECT_FALSE(clock_check_due(now + 59));
  EXPECT_TRUE(clock_check_due(now + 60));
}

}  // namespace
}  // namespace vesk
