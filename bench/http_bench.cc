// Round trip of one keep-alive GET over loopback through the whole local
// server: network thread, request queue, server loop, reply write.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "api/http_listener.h"
#include "api/http_server.h"
#include "api/http_test_support.h"
#include "api/server_loop.h"

namespace {

using namespace std::chrono_literals;

// Times one GET at a time over a single loopback connection. The listener takes port 0, so the
// system picks a free port and the client asks the server for it. A second thread runs the serving
// loop with a fixed JSON reply, while this thread sends and reads; wall time is reported because
// the work is spread over threads.
void BM_KeepAliveGetRoundTrip(benchmark::State& state) {
  auto listener = vesk::bind_http_listener("127.0.0.1", 0, {.attempts = 1, .pause = 0ms});
  if (!listener) {
    state.SkipWithError(listener.error().c_str());
    return;
  }
  auto server = vesk::HttpServer::start(std::move(*listener));
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    vesk::serve_requests(
        **server,
        [](const vesk::ApiRequest&) {
          return vesk::ApiReply{200, {{"Content-Type", "application/json"}}, "{\"ok\":true}"};
        },
        stop, {.sleep = [](auto) {}, .start_new_instance = [] {}, .exit = [](int) {}});
  });

  auto socket = vesk::testing::connect_loopback((*server)->port());
  vesk::testing::set_receive_timeout(socket, 10s);
  vesk::testing::ResponseReader reader(socket);
  const std::string request =
      "GET /api/v3/status HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json\r\n\r\n";
  for (auto _ : state) {
    // The reply is read before the next request goes out, so requests never overlap on the
    // connection.
    if (!vesk::testing::send_all(socket, request) || !reader.next()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  // Must precede the join, which waits for the loop to see the flag.
  stop = true;
  loop.join();
}
BENCHMARK(BM_KeepAliveGetRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
