/*
 * Runs bind_http_listener against real sockets on this machine, asking for port 0 so that the
 * system picks a free one and no test depends on a fixed number. Tests that need a taken or
 * just-freed port first bind a holder, read its port and bind that number again. Short pauses keep
 * the expected failures quick.
 */
#include "api/http_listener.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "api/http_test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A call that fails throughout sleeps 3 x 10 ms, the 30 ms floor checked below.
constexpr BindOptions kQuick{.attempts = 3, .pause = 10ms};

TEST(BindHttpListener, BindsAnEphemeralPort) {
  for (const char* host : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(host);
    auto listener = bind_http_listener(host, 0, kQuick);
    ASSERT_TRUE(listener) << listener.error();
    EXPECT_NE(listener->port(), 0);
    // Listening: a client gets through.
    EXPECT_TRUE(testing::connect_loopback(listener->port()).valid());
  }
}

TEST(BindHttpListener, PortHeldByAnotherListenerFailsAfterEveryAttempt) {
  auto holder = bind_http_listener("127.0.0.1", 0, kQuick);
  ASSERT_TRUE(holder);
  auto start = std::chrono::steady_clock::now();
  auto second = bind_http_listener("127.0.0.1", holder->port(), kQuick);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("bind"), std::string::npos) << second.error();
  // Three attempts, each followed by its pause.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // Also the wildcard address may not share the port.
  EXPECT_FALSE(bind_http_listener("0.0.0.0", holder->port(), kQuick));
}

TEST(BindHttpListener, RetriesUntilThePortIsReleased) {
  auto holder = bind_http_listener("127.0.0.1", 0, kQuick);
  ASSERT_TRUE(holder);
  // Read before the thread starts, because reset() gives up the socket and port() then returns 0.
  std::uint16_t port = holder->port();
  std::thread release([&] {
    std::this_thread::sleep_for(150ms);
    holder->reset();
  });
  // The pauses add up to 100 x 20 ms = 2 s, well past the release at about 150 ms.
  auto listener = bind_http_listener("127.0.0.1", port, {.attempts = 100, .pause = 20ms});
  // Joined before the assertion, which returns on failure: destroying a joinable std::thread ends
  // the process.
  release.join();
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_EQ(listener->port(), port);
}

TEST(BindHttpListener, RebindsOverConnectionsInTimeWait) {
  auto listener = bind_http_listener("127.0.0.1", 0, kQuick);
  ASSERT_TRUE(listener);
  std::uint16_t port = listener->port();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, boost::asio::ip::tcp::v4(), listener->release());
    auto client = testing::connect_loopback(port);
    ASSERT_TRUE(client.valid());
    boost::asio::ip::tcp::socket accepted = acceptor.accept();
    // The server side closes first, as after a reply with Connection: close,
    // so its end of the connection stays in TIME_WAIT.
    accepted.close();
    testing::set_receive_timeout(client, 10s);
    EXPECT_TRUE(testing::ResponseReader(client).closed_by_peer());
  }  // the listening socket closes with its acceptor
  // A single attempt, so a retry cannot hide a first bind refused because of TIME_WAIT.
  auto again = bind_http_listener("127.0.0.1", port, {.attempts = 1, .pause = 0ms});
  EXPECT_TRUE(again) << again.error();
}

TEST(BindHttpListener, RefusesWhatIsNotAnIpv4Literal) {
  for (const char* host : {"localhost", "::1", "", "127.0.0.256"}) {
    auto listener = bind_http_listener(host, 0, {.attempts = 2, .pause = 0ms});
    ASSERT_FALSE(listener) << host;
    EXPECT_NE(listener.error().find("IPv4"), std::string::npos) << listener.error();
  }
}

}  // namespace
}  // namespace vesk
