#include "api/server_loop.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/http_test_support.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::connect_loopback;
using testing::ResponseReader;
using testing::send_all;
using testing::set_receive_timeout;

// Records the restart steps; at the start of the new instance it also
// records whether the old server has let go of its port by then.
struct RestartRecorder {
  // Guards steps, which the loop thread writes and the test may read meanwhile. After the join a
  // test may read steps without it.
  std::mutex mutex;
  std::vector<std::string> steps;
  // This and server must be set before the loop starts, as the hooks read them from the loop
  // thread without the lock.
  std::uint16_t port = 0;
  HttpServer* server = nullptr;

  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return steps;
  }

  void add(std::string step) {
    std::lock_guard lock(mutex);
    steps.push_back(std::move(step));
  }

  RestartHooks hooks() {
    return {
        .sleep = [this](std::chrono::milliseconds pause) {
          // Records the pause without sleeping. A pause of 400 ms with the server still open gives
          // "sleep 400 open".
          add("sleep " + std::to_string(pause.count()) + (server->is_open() ? " open" : " closed"));
        },
        .start_new_instance = [this] {
          // A single attempt without waiting succeeds only if the port is already free. The
          // listener is let go when the hook returns.
          auto rebound = bind_http_listener("127.0.0.1", port, {.attempts = 1, .pause = 0ms});
          add(std::string("start ") + (server->is_open() ? "open" : "closed") +
              (rebound ? " port-free" : " port-held"));
        },
        .exit = [this](int code) { add("exit " + std::to_string(code)); },
    };
  }
};

std::unique_ptr<HttpServer> start_server() {
  // Port 0 lets the system choose a free port, which the tests then read from the server. A
  // failure gives null, caught by their ASSERT_TRUE.
  auto listener = bind_http_listener("127.0.0.1", 0, {.attempts = 1, .pause = 0ms});
  if (!listener) return nullptr;
  auto server = HttpServer::start(std::move(*listener));
  return server ? std::move(*server) : nullptr;
}

// Fixes the order: the pause falls while the server is still open, and closing falls between the
// pause and the start.
const std::vector<std::string> kRestartSteps = {"sleep 400 open", "start closed port-free",
                                                "exit 0"};

TEST(ServeRequests, RestartSetByARequestRunsAfterItsReply) {
  auto server = start_server();
  ASSERT_TRUE(server);
  std::atomic<bool> restart{false};
  RestartRecorder recorder;
  recorder.port = server->port();
  recorder.server = server.get();
  int handled = 0;
  std::thread loop([&] {
    serve_requests(
        *server,
        [&](const ApiRequest&) {
          // A plain int is enough: the loop thread writes it, and the test reads it only after the
          // join.
          ++handled;
          restart = true;  // as a settings change of the port would
          return ApiReply{200, {{"Content-Type", "application/json"}}, "{\"saved\":true}"};
        },
        restart, recorder.hooks());
  });

  auto socket = connect_loopback(recorder.port);
  set_receive_timeout(socket, 10s);
  ASSERT_TRUE(send_all(socket, "POST /ui/config HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  ResponseReader reader(socket);
  // Getting the complete reply although restart was set inside the handler shows that the flag is
  // read after answering.
  auto response = reader.next();
  loop.join();  // returns only because the exit step is a fake

  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "{\"saved\":true}");
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(recorder.steps, kRestartSteps);
  EXPECT_TRUE(reader.closed_by_peer());
}

TEST(ServeRequests, RestartSetElsewhereIsNoticedWhileIdle) {
  auto server = start_server();
  ASSERT_TRUE(server);
  std::atomic<bool> restart{false};
  RestartRecorder recorder;
  recorder.port = server->port();
  recorder.server = server.get();
  std::thread loop([&] {
    serve_requests(*server, [](const ApiRequest&) { return ApiReply{}; }, restart,
                   recorder.hooks());
  });
  // Much shorter than the 500 ms poll, so the loop is normally still in its first wait and must
  // not have recorded anything.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(recorder.taken().empty());
  restart = true;  // as the periodic update would after installing
  // Takes up to about one poll, since the flag is read when the current wait ends empty.
  loop.join();
  EXPECT_EQ(recorder.steps, kRestartSteps);
}

TEST(ServeRequests, StopDuringARequestAnswersItThenExitsWithoutRestart) {
  auto server = start_server();
  ASSERT_TRUE(server);
  std::atomic<bool> restart{false};
  std::atomic<bool> stop{false};
  RestartRecorder recorder;
  recorder.port = server->port();
  recorder.server = server.get();
  RestartHooks hooks = recorder.hooks();
  // Replaces the recorder's exit so that the step also tells whether the server was closed before
  // it.
  hooks.exit = [&](int code) {
    recorder.add("exit " + std::to_string(code) + (server->is_open() ? " open" : " closed"));
  };
  const std::string body(200'000, 'x');  // more than one write of the socket
  int handled = 0;
  std::thread loop([&] {
    serve_requests(
        *server,
        [&](const ApiRequest&) {
          ++handled;
          stop = true;  // as the signal thread would, while the request runs
          return ApiReply{200, {{"Content-Type", "text/plain"}}, body};
        },
        restart, hooks, &stop);
  });

  auto socket = connect_loopback(recorder.port);
  set_receive_timeout(socket, 10s);
  ASSERT_TRUE(send_all(socket, "POST /api/v3/invoices HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  ResponseReader reader(socket);
  auto response = reader.next();
  loop.join();

  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, body);
  EXPECT_EQ(handled, 1);
  // The single entry shows that there was neither a pause nor a new instance, and that closing
  // came before the exit.
  EXPECT_EQ(recorder.taken(), std::vector<std::string>{"exit 0 closed"});
  EXPECT_TRUE(reader.closed_by_peer());
}

TEST(ServeRequests, StopDuringTheRestartPauseEndsWithoutRunningAgain) {
  auto server = start_server();
  ASSERT_TRUE(server);
  std::atomic<bool> restart{true};
  std::atomic<bool> stop{false};
  RestartRecorder recorder;
  recorder.port = server->port();
  recorder.server = server.get();
  RestartHooks hooks = recorder.hooks();
  hooks.sleep = [&](std::chrono::milliseconds) {
    recorder.add("sleep");
    stop = true;  // Ctrl-C while the restart waits
  };
  std::thread loop([&] {
    serve_requests(*server, [](const ApiRequest&) { return ApiReply{}; }, restart, hooks, &stop);
  });
  loop.join();
  EXPECT_EQ(recorder.taken(), (std::vector<std::string>{"sleep", "exit 0"}));
  EXPECT_FALSE(server->is_open());
}

}  // namespace
}  // namespace vesk
