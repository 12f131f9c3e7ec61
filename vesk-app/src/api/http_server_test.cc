#include "api/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/http_test_support.h"
#include "api/server_loop.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::ClientSocket;
using testing::connect_loopback;
using testing::ResponseReader;
using testing::send_all;
using testing::set_receive_timeout;

// Generous: only there so that a broken server fails the test instead of
// hanging it.
constexpr auto kDeadline = 10s;

// A server on an ephemeral loopback port, answered by serve_requests on its
// own thread; every request the handler saw is kept.
class ServerFixture : public ::testing::Test {
 protected:
  // Call this after setting handler_: the serving thread reads it without a lock, so a later
  // assignment would race with it.
  void start(ServerOptions options = {}) {
    // Port 0 lets the system pick a free port, so parallel runs do not collide. With a single
    // attempt and no pause, a failed bind shows at once.
    auto listener = bind_http_listener("127.0.0.1", 0, {.attempts = 1, .pause = 0ms});
    ASSERT_TRUE(listener) << listener.error();
    auto server = HttpServer::start(std::move(*listener), options);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    port_ = server_->port();
    thread_ = std::thread([this] {
      // Empty hooks keep the loop from sleeping, starting another instance or ending the test
      // process.
      RestartHooks quiet{.sleep = [](auto) {}, .start_new_instance = [] {}, .exit = [](int) {}};
      serve_requests(
          *server_,
          [this](const ApiRequest& request) {
            {
              // The lock covers only the copy, not the handler call. A test can therefore hold the
              // handler blocked and still call seen().
              std::lock_guard lock(mutex_);
              seen_.push_back(request);
            }
            return handler_ ? handler_(request) : ApiReply{200, {}, "ok"};
          },
          stop_, quiet);
    });
  }

  // The thread uses the fixture's members, so it has to end before they are destroyed; destroying
  // a joinable std::thread would also terminate the process. The joinable check covers tests that
  // never started a thread or have already joined it.
  void TearDown() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  // A source address makes the connection come from another 127/8 address; null leaves the choice
  // to the system. The receive time-out bounds each later read, so a silent server gives a failure
  // after kDeadline.
  ClientSocket connect(const char* source = nullptr) {
    auto socket = connect_loopback(port_, source);
    EXPECT_TRUE(socket.valid());
    set_receive_timeout(socket, kDeadline);
    return socket;
  }

  // Returns a copy, so callers can index it while the serving thread goes on appending.
  std::vector<ApiRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Polls `condition` until it holds or the deadline passes.
  template <class F>
  static bool eventually(F condition) {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return condition();
  }

  // Left empty, each request is answered with 200 and the body "ok".
  ApiHandler handler_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  // Set by the test thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ApiRequest> seen_;
};

// One request as raw bytes, with what the handler must be given for it. Both the socket test and
// the socket-free test run the same cases, so the two ways in cannot drift apart.
struct ShapeCase {
  std::string name;
  std::string raw;
  std::string method;
  std::string path;
  std::string body;
  std::map<std::string, std::string> headers;  // must be present with these values
};

// Expected bodies are counted in bytes: in post_with_body the two-byte letter and the trailing
// line break bring the length to 12. In chunked_body the chunks of 4 and 3 bytes join to the seven
// letters "abcdefg", without their size lines.
std::vector<ShapeCase> shape_cases() {
  // One byte more than the server keeps, so the cut must fall exactly before the last byte.
  std::string big(kMaxRequestBody + 1, 'x');
  big.back() = 'y';  // the byte beyond the limit
  // Marks the start of each 4096-byte block, so that a lost or swapped block changes the content
  // and not just the length. Offset 0 gets 'a'; 4096 % 26 is 14, which gives 'o'; 8192 % 26 is 2,
  // which gives 'c'.
  for (std::size_t i = 0; i < kMaxRequestBody; i += 4096) big[i] = static_cast<char>('a' + i % 26);
  return {
      {"get_with_query", "GET /api/v3/invoices/AbC-12?x=1&y=%20z HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET", "/api/v3/invoices/AbC-12?x=1&y=%20z", "", {{"host", "h"}}},
      {"lower_case_method", "get /ui/state HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/ui/state", "", {}},
      {"unknown_method", "Purge /x HTTP/1.1\r\nHost: h\r\n\r\n", "PURGE", "/x", "", {}},
      {"post_with_body",
       "POST /api/v3/invoices HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
       "Content-Length: 12\r\n\r\n{\"a\":\"\xc5\xa1\"}\r\n",
       "POST", "/api/v3/invoices", "{\"a\":\"\xc5\xa1\"}\r\n", {{"content-type", "application/json"}}},
      {"chunked_body",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n",
       "POST", "/c", "abcdefg", {}},
      {"duplicate_header_last_wins",
       "GET / HTTP/1.1\r\nHost: h\r\nOrigin: https://first\r\norigin: https://second\r\n\r\n", "GET",
       "/", "", {{"origin", "https://second"}}},
      {"header_names_lower_cased",
       "GET / HTTP/1.1\r\nHOST: h\r\nX-Vesk-UI: 1\r\nRequestId: AbC\r\nACCEPT-language: sr-Cyrl\r\n\r\n",
       "GET", "/", "", {{"host", "h"}, {"x-vesk-ui", "1"}, {"requestid", "AbC"},
                         {"accept-language", "sr-Cyrl"}}},
      {"body_over_limit_cut",
       "POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) +
           "\r\n\r\n" + big,
       "POST", "/big", big.substr(0, kMaxRequestBody), {}},
  };
}

TEST_F(ServerFixture, RequestShapesReachTheHandlerAsSent) {
  start();
  for (const auto& c : shape_cases()) {
    SCOPED_TRACE(c.name);
    // The list grows over the whole loop, so each case finds its own request at the index noted
    // here.
    std::size_t before = seen().size();
    auto socket = connect();
    ASSERT_TRUE(send_all(socket, c.raw));
    ResponseReader reader(socket);
    auto response = reader.next();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    // The connection stays usable after every shape, the cut body included.
    ASSERT_TRUE(send_all(socket, "GET /again HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Bytes left unread from the first request would be parsed as the start of this one, and the
    // path check below would fail.
    ASSERT_TRUE(reader.next());

    // The handler wrapper records a request before it answers, so with two responses read both
    // entries are present.
    auto requests = seen();
    ASSERT_EQ(requests.size(), before + 2);
    const ApiRequest& got = requests[before];
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.body.size(), c.body.size());
    // A plain truth check, because EXPECT_EQ would print the whole large body on failure.
    EXPECT_TRUE(got.body == c.body);
    for (const auto& [name, value] : c.headers) {
      auto it = got.headers.find(name);
      ASSERT_NE(it, got.headers.end()) << name;
      EXPECT_EQ(it->second, value) << name;
    }
    for (const auto& [name, value] : got.headers) {
      // Looks at each received name, including those the case does not list.
      for (char ch : name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << name;
    }
    EXPECT_TRUE(got.from_loopback);
    EXPECT_EQ(requests[before + 1].path, "/again");
  }
}

// The socket-free reader (what the fuzz target drives) gives what the server
// hands on, whether the bytes come at once or a few at a time.
TEST(ReadRequestBytes, GivesWhatTheServerHandsOn) {
  for (const auto& c : shape_cases()) {
    // The cast of -1 is the largest size_t, so the whole input comes as one piece. Sizes 1 and 5
    // make line ends and chunk sizes fall across piece boundaries.
    for (std::size_t piece : {static_cast<std::size_t>(-1), std::size_t{1}, std::size_t{5}}) {
      // Large shapes run only in one piece; feeding them a byte at a time would be slow.
      if (piece < 64 && c.raw.size() > 4096) continue;
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      auto got = read_request_bytes(c.raw, piece);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->method, c.method);
      EXPECT_EQ(got->path, c.path);
      EXPECT_TRUE(got->body == c.body);
      for (const auto& [name, value] : c.headers) {
        auto it = got->headers.find(name);
        ASSERT_NE(it, got->headers.end()) << name;
        EXPECT_EQ(it->second, value) << name;
      }
    }
  }
}

// Refused are a header line without a colon, a header that never reaches its blank line, one over
// 9000 bytes long, and empty input. Once the header is complete, a short body is no reason to
// refuse.
TEST(ReadRequestBytes, RefusedAndCutShortRequests) {
  const std::string long_header = "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n";
  for (const std::string& refused : {std::string("GET / HTTP/1.1\r\nBad Header Without Colon\r\n\r\n"),
                                     std::string("GET / HTTP/1.1\r\nHost: h\r\n"), long_header,
                                     std::string()}) {
    EXPECT_FALSE(read_request_bytes(refused)) << refused.substr(0, 40);
  }
  // Ten of the promised 100 bytes came, and those ten are the body.
  auto cut = read_request_bytes("POST /p HTTP/1.1\r\nContent-Length: 100\r\n\r\n0123456789");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->body, "0123456789");
  // Of two requests in a row only the first is returned.
  auto first = read_request_bytes("GET /one HTTP/1.1\r\n\r\nGET /two HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/one");
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  start();
  auto socket = connect();
  ASSERT_TRUE(send_all(socket,
                       "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                       "Content-Length: 5\r\n\r\n"));
  ResponseReader reader(socket);
  // An interim 100 has no body; the final response to the same request follows on this reader.
  auto interim = reader.next(/*expect_body=*/false);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  // The promised five bytes are still unsent, so the handler must not have been called.
  EXPECT_TRUE(seen().empty());

  ASSERT_TRUE(send_all(socket, "hello"));
  auto response = reader.next();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body, "hello");
}

TEST_F(ServerFixture, KeepAliveFollowsTheHttpVersion) {
  // Echoing the path lets the test tell which request a response belongs to.
  handler_ = [](const ApiRequest& r) { return ApiReply{200, {}, r.path}; };
  start();
  {
    // Two pipelined requests: both answered, in order, on one connection.
    auto socket = connect();
    ASSERT_TRUE(send_all(socket,
                         "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
    ResponseReader reader(socket);
    auto first = reader.next();
    auto second = reader.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "/1");
    EXPECT_EQ(second->body, "/2");
  }
  // HTTP/1.0 closes unless the client asks for keep-alive, while HTTP/1.1 stays open unless it
  // asks for close.
  for (const auto& [request, closes] : std::vector<std::pair<std::string, bool>>{
           {"GET / HTTP/1.0\r\n\r\n", true},
           {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
           {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true},
       }) {
    SCOPED_TRACE(request);
    auto socket = connect();
    ASSERT_TRUE(send_all(socket, request));
    ResponseReader reader(socket);
    ASSERT_TRUE(reader.next());
    if (closes) {
      EXPECT_TRUE(reader.closed_by_peer());
    } else {
      // An open connection is shown by a second exchange on it, since silence alone would prove
      // nothing.
      ASSERT_TRUE(send_all(socket, request));
      EXPECT_TRUE(reader.next());
    }
  }
}

TEST_F(ServerFixture, PeerOnAnyLoopbackAddressCountsAsLocal) {
  start();
  auto socket = connect("127.0.0.2");
  ASSERT_TRUE(send_all(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ResponseReader reader(socket);
  ASSERT_TRUE(reader.next());
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_TRUE(seen()[0].from_loopback);
}

// Whether a peer is this computer rests on the address the accept call gave
// with the connection. A peer that sends its request and resets the
// connection while it waits in the listen backlog is no longer named by its
// socket (the system says "not connected"), yet the server still reads its
// bytes: its address must be the one the accept gave, never a guess.
TEST_F(ServerFixture, AConnectionResetBeforeItIsTakenIsJudgedByItsOwnAddress) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows may drop a connection reset in the listen backlog";
#endif
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = false;
  handler_ = [&](const ApiRequest& r) {
    if (r.path == "/busy") {
      std::unique_lock lock(gate_mutex);
      gate_cv.wait(lock, [&] { return open_gate; });
    }
    return ApiReply{200, {}, r.path};
  };
  start({.max_connections = 1});
  // The one slot is taken while the connections below come in: the first
  // is accepted and waits for room, the second waits in the backlog.
  auto busy = connect();
  ASSERT_TRUE(send_all(busy, "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  auto next = connect();
  ASSERT_TRUE(send_all(next, "GET /next HTTP/1.1\r\nHost: h\r\n\r\n"));
  {
    auto reset = connect("127.0.0.2");
    ASSERT_TRUE(send_all(reset, "GET /reset HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    boost::system::error_code ignored;
    // Closed by hand: a socket's destructor would turn the lingering off
    // again and end the connection in order.
    reset.state().socket.set_option(boost::asio::socket_base::linger(true, 0), ignored);
    reset.state().socket.close(ignored);
  }

  {
    std::lock_guard lock(gate_mutex);
    open_gate = true;
  }
  gate_cv.notify_all();
  auto reset_request = [&]() -> std::optional<ApiRequest> {
    for (const auto& request : seen()) {
      if (request.path == "/reset") return request;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return reset_request().has_value(); }));
  EXPECT_TRUE(reset_request()->from_loopback);
}

TEST(LoopbackPeer, ClassifiesAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},   {"127.0.0.2", true},   {"127.255.255.254", true},
      {"::1", true},         {"", false},           {"not an address", false},
      {"128.0.0.1", false},  {"10.0.0.127", false}, {"192.168.1.5", false},
      {"0.0.0.0", false},    {"fe80::1", false},    {"::", false},
  };
  for (const auto& [address, loopback] : cases) {
    EXPECT_EQ(is_loopback_peer(address), loopback) << address;
  }
}

TEST_F(ServerFixture, ReplyCarriesStatusHeadersAndBodyAndDropsUnsendableHeaders) {
  // The explicit length for X-Nul keeps the zero byte, where a plain literal would end at it.
  // X-Split carries a line break that would start a second header if sent as is.
  handler_ = [](const ApiRequest&) {
    return ApiReply{201,
                    {{"Content-Type", "application/json"},
                     {"X-N\xc3\xa4me", "a"},
                     {"X-Value", "caf\xc3\xa8"},
                     {"X-Split", "a\r\nSet-Cookie: s=1"},
                     {"X-Nul", std::string("a\0b", 3)},
                     {"X-Del", "a\x7f"},
                     {"X-Bell", "a\x07"},
                     {"X-Tab", "a\tb"},
                     {"Content-Length", "999"},
                     {"RequestId", "Req-1"},
                     {"Vary", "Origin"}},
                    "{\"ok\":true}"};
  };
  start();
  auto socket = connect();
  ASSERT_TRUE(send_all(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ResponseReader reader(socket);
  auto response = reader.next();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, "{\"ok\":true}");
  // The server counts the body itself: {"ok":true} is 11 bytes, and the handler's 999 is not used.
  EXPECT_EQ(response->header("Content-Length"), "11");
  EXPECT_TRUE(response->header("Date"));
  EXPECT_TRUE(response->header("Server"));
  // UTF-8 in a value goes out byte for byte; control characters never do.
  EXPECT_EQ(response->header("X-Value"), "caf\xc3\xa8");
  EXPECT_EQ(response->header("X-Tab"), "a\tb");
  // An offending header is dropped whole, not trimmed. Set-Cookie is looked up as well, because it
  // would appear if the line break in X-Split had gone out.
  for (const char* unsafe : {"X-Split", "Set-Cookie", "X-Nul", "X-Del", "X-Bell", "X-N\xc3\xa4me"}) {
    EXPECT_FALSE(response->header(unsafe)) << unsafe;
  }
  // header() ignores case and order, so this loop compares exact names to check that the handler's
  // spelling and sequence survive.
  std::vector<std::string> names;
  for (const auto& [name, value] : response->headers) {
    if (name == "Content-Type" || name == "RequestId" || name == "Vary") names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "RequestId", "Vary"}));
  // The connection is still in step after the reply.
  ASSERT_TRUE(send_all(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(reader.next());
}

TEST_F(ServerFixture, BodilessRepliesKeepTheConnectionInStep) {
  // The handler returns a body for each status, so leaving it out is up to the server.
  handler_ = [](const ApiRequest& r) {
    unsigned status = r.path == "/204" ? 204 : r.path == "/304" ? 304 : 200;
    return ApiReply{static_cast<std::uint16_t>(status), {}, "twelve bytes"};
  };
  start();
  auto socket = connect();
  // One reader serves the whole test, so stray body bytes would stay in its buffer and garble the
  // next status line: after "twelve bytes" the three characters read as the status would be "tes".
  ResponseReader reader(socket);
  for (const char* path : {"/204", "/304"}) {
    ASSERT_TRUE(send_all(socket, std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto response = reader.next(/*expect_body=*/false);
    ASSERT_TRUE(response) << path;
    EXPECT_FALSE(response->header("Content-Length")) << path;
  }
  ASSERT_TRUE(send_all(socket, "HEAD /head HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = reader.next(/*expect_body=*/false);
  ASSERT_TRUE(head);
  // HEAD announces the length a GET would have had, 12, but sends no body.
  EXPECT_EQ(head->header("Content-Length"), "12");
  ASSERT_TRUE(send_all(socket, "GET /last HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto last = reader.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->body, "twelve bytes");
}

// A reply far beyond what the sockets hold, to a client that reads none of
// it yet: the server thread must not wait for that client (another one is
// answered meanwhile), and the reply must still arrive whole and in order,
// with the connection ready for its next request.
TEST_F(ServerFixture, ReplyBeyondTheSocketBuffersNeitherBlocksNorLosesBytes) {
  std::string big(24 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  big.back() = 'z';
  handler_ = [&big](const ApiRequest& r) { return ApiReply{200, {}, r.path == "/big" ? big : "small"}; };
  start();
  auto slow = connect();
  ASSERT_TRUE(send_all(slow, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));

  auto other = connect();
  ResponseReader other_reader(other);
  ASSERT_TRUE(send_all(other, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answered = other_reader.next();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->body, "small");

  ResponseReader reader(slow);
  auto whole = reader.next();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->header("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(whole->body == big) << "the big reply arrived changed (" << whole->body.size() << " bytes)";
  ASSERT_TRUE(send_all(slow, "GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto after = reader.next();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "small");
}

TEST_F(ServerFixture, BodyCutShortByTheClientGoesOnAsFarAsItCame) {
  start();
  auto socket = connect();
  ASSERT_TRUE(send_all(socket, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789"));
  // Closes only the sending half: the server sees the end of the stream, and the response can
  // still be read.
  socket.shutdown_send();
  ResponseReader reader(socket);
  auto response = reader.next();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("Connection"), "close");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].body, "0123456789");
  EXPECT_TRUE(reader.closed_by_peer());
}

TEST_F(ServerFixture, MalformedRequestClosesOnlyItsConnection) {
  start();
  auto bad = connect();
  ASSERT_TRUE(send_all(bad, "GET / HTTP/1.1\r\nBad Header Without Colon\r\n\r\n"));
  ResponseReader bad_reader(bad);
  // Waiting for the close first gives the empty list below its meaning. Any bytes the server sends
  // before closing are read and passed over.
  EXPECT_TRUE(bad_reader.closed_by_peer());
  EXPECT_TRUE(seen().empty());

  auto good = connect();
  ASSERT_TRUE(send_all(good, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ResponseReader reader(good);
  EXPECT_TRUE(reader.next());
}

TEST_F(ServerFixture, HandlerThatThrowsIsAnsweredWith500) {
  // The return type is spelled out because a lambda cannot deduce one from a braced list.
  handler_ = [](const ApiRequest& r) -> ApiReply {
    if (r.path == "/throw") throw std::runtime_error("fault");
    return {200, {}, "fine"};
  };
  start();
  auto socket = connect();
  ResponseReader reader(socket);
  ASSERT_TRUE(send_all(socket, "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto failed = reader.next();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  // Sent on the same connection, to show that the exception costs neither the connection nor the
  // serving thread.
  ASSERT_TRUE(send_all(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto fine = reader.next();
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "fine");
}

TEST_F(ServerFixture, HundredIdleConnectionsNeitherBlockNorExceedTheCap) {
  start();
  std::vector<ClientSocket> idle;
  // With the real request this makes 101 connections against a cap of 64, so 101 - 64 = 37 have to
  // go.
  for (int i = 0; i < 100; ++i) idle.push_back(connect());
  // A half-sent header is as idle as silence.
  ASSERT_TRUE(send_all(idle[99], "GET / HT"));

  auto socket = connect();
  ASSERT_TRUE(send_all(socket, "GET /real HTTP/1.1\r\nHost: h\r\n\r\n"));
  ResponseReader reader(socket);
  auto response = reader.next();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_LE(server_->open_connections(), 64u);

  // Room was made by closing the connections that waited longest.
  int closed = 0;
  for (int i = 0; i < 37; ++i) {
    // A shorter wait than kDeadline, so that each connection wrongly left open costs two seconds
    // and not ten.
    set_receive_timeout(idle[i], 2s);
    ResponseReader r(idle[i]);
    if (r.closed_by_peer()) ++closed;
  }
  EXPECT_EQ(closed, 37);
}

TEST_F(ServerFixture, BusyConnectionsAtTheCapMakeNewOnesWait) {
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = false;
  // Blocks the serving thread until the gate opens, which keeps later requests in the queue.
  handler_ = [&](const ApiRequest& r) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open_gate; });
    return ApiReply{200, {}, r.path};
  };
  start({.max_connections = 4});
  std::vector<ClientSocket> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(connect());
    ASSERT_TRUE(send_all(clients.back(), "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // One request at the handler, the other three read and queued: none of the
  // four connections is idle, so none gives way to the next.
  ASSERT_TRUE(eventually([&] {
    // The wrapper records a request before calling the handler, so the blocked one is already
    // seen: one seen plus three queued accounts for all four connections.
    return server_->open_connections() == 4 && seen().size() == 1 && server_->queued_requests() == 3;
  }));

  // Queued in the listen backlog: connected, but not taken on.
  clients.push_back(connect());
  ASSERT_TRUE(send_all(clients.back(), "GET /4 HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Gives the server time to accept the fifth connection, if it were going to; without the pause
  // the check could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_->open_connections(), 4u);

  {
    // Changing the flag under the mutex means the waiting handler cannot miss the wake-up between
    // testing it and going to sleep. The flag stays true, so later requests pass straight through.
    std::lock_guard lock(gate_mutex);
    open_gate = true;
  }
  gate_cv.notify_all();
  // Readers are made only now because each keeps a reference to its socket, and growing the vector
  // could move the sockets. The fifth response needs one of the first four connections to have
  // given up its place.
  for (int i = 0; i < 5; ++i) {
    ResponseReader reader(clients[i]);
    auto response = reader.next();
    ASSERT_TRUE(response) << i;
    EXPECT_EQ(response->body, "/" + std::to_string(i));
  }
  EXPECT_LE(server_->open_connections(), 4u);
}

TEST_F(ServerFixture, PeersThatHoldBodiesOrSayNothingGiveWayToANewRequest) {
  start();
  // Headers that promise a body which never comes hold busy connections;
  // with them at the cap, a till's request must still get in.
  std::vector<ClientSocket> holders;
  for (int i = 0; i < 100; ++i) {
    holders.push_back(connect());
    // The header is complete but none of the 100 body bytes follow, so the server is left waiting
    // in the middle of a request.
    ASSERT_TRUE(send_all(holders.back(), "POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
  }
  std::vector<ClientSocket> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(connect());

  auto socket = connect();
  ASSERT_TRUE(send_all(socket, "GET /real HTTP/1.1\r\nHost: h\r\n\r\n"));
  ResponseReader reader(socket);
  auto response = reader.next();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_LE(server_->open_connections(), 64u);
  // The first holders, silent longest, were the first to go.
  set_receive_timeout(holders[0], 2s);
  EXPECT_TRUE(ResponseReader(holders[0]).closed_by_peer());
}

// Clients that pipeline requests for large replies and never read: each
// holds a reply the server cannot finish writing. They give way to a
// newcomer as idle ones do, whether it comes after their replies stalled or
// while their requests were still with the handler, and none of them has
// its next request read while its reply is unsent.
class StalledReaders : public ServerFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(StalledReaders, GiveWayToANewRequest) {
  const bool newcomer_first = GetParam();
  // Beyond what the socket buffers of both ends hold.
  const std::string big(8 * 1024 * 1024, 'x');
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open_gate = !newcomer_first;
  handler_ = [&](const ApiRequest& r) {
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return open_gate; });
    return ApiReply{200, {}, r.path == "/big" ? big : "real"};
  };
  // A write that may hang far longer than the reader below waits.
  start({.max_connections = 4, .write_timeout = 120s});
  std::vector<ClientSocket> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(connect());
    ASSERT_TRUE(send_all(stalled.back(), "GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  if (newcomer_first) {
    // Every slot holds a request that is with the handler.
    ASSERT_TRUE(eventually([&] { return seen().size() == 1 && server_->queued_requests() == 3; }));
  } else {
    ASSERT_TRUE(eventually([&] { return seen().size() == 4 && server_->queued_requests() == 0; }));
  }

  auto socket = connect();
  ASSERT_TRUE(send_all(socket, "GET /real HTTP/1.1\r\nHost: h\r\n\r\n"));
  if (newcomer_first) {
    std::this_thread::sleep_for(100ms);  // taken, waiting for room
    {
      std::lock_guard lock(gate_mutex);
      open_gate = true;
    }
    gate_cv.notify_all();
  }
  ResponseReader reader(socket);
  auto response = reader.next();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "real");
  EXPECT_LE(server_->open_connections(), 4u);
  // The second request of every stalled client is still unread.
  EXPECT_EQ(seen().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(NewcomerArrives, StalledReaders, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WhileTheirRequestsAreHandled" : "AfterTheirRepliesStalled"; });

TEST_F(ServerFixture, IdleAndRequestTimeoutsCloseSlowAndIdleConnections) {
  handler_ = [](const ApiRequest& r) { return ApiReply{200, {}, r.body}; };
  // Short limits keep the test quick, and both are far below kDeadline, so a close seen by a
  // reader comes from the server.
  start({.idle_timeout = 200ms, .request_timeout = 300ms});
  auto slow = connect();
  // Stops in the middle of a header name, so no request is ever complete and the handler is not
  // called.
  ASSERT_TRUE(send_all(slow, "GET / HTTP/1.1\r\nHo"));
  ResponseReader slow_reader(slow);
  EXPECT_TRUE(slow_reader.closed_by_peer());

  // Between keep-alive requests the idle limit holds.
  auto kept = connect();
  ASSERT_TRUE(send_all(kept, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ResponseReader kept_reader(kept);
  ASSERT_TRUE(kept_reader.next());
  EXPECT_TRUE(kept_reader.closed_by_peer());

  // A body that stops coming ends at the request's deadline: the request
  // goes on with what came, and the connection is closed.
  auto holder = connect();
  // Three of ten promised bytes are sent, and the sending side stays open, so only a time limit
  // can end the wait.
  ASSERT_TRUE(send_all(holder, "POST /cut HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  EXPECT_TRUE(ResponseReader(holder).closed_by_peer());
  EXPECT_TRUE(eventually([&] {
    // Takes one copy for all three checks; the emptiness test must come first, as back() on an
    // empty vector is undefined.
    auto all = seen();
    return !all.empty() && all.back().path == "/cut" && all.back().body == "abc";
  }));
  // Polled, because a client may notice the close before the server's count has dropped.
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

TEST_F(ServerFixture, CloseReleasesThePortAndEndsConnections) {
  start();
  auto socket = connect();
  ASSERT_TRUE(send_all(socket, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ResponseReader reader(socket);
  ASSERT_TRUE(reader.next());
  stop_ = true;
  // The serving loop uses the server, so it has to end before close() is called. After this join
  // TearDown finds nothing left to join.
  thread_.join();
  server_->close();
  EXPECT_FALSE(server_->is_open());
  EXPECT_TRUE(reader.closed_by_peer());
  // A single attempt without a pause succeeds only if the port is already free when close()
  // returns.
  auto again = bind_http_listener("127.0.0.1", port_, {.attempts = 1, .pause = 0ms});
  EXPECT_TRUE(again) << again.error();
}

}  // namespace
}  // namespace vesk
