#include "api/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/unicode.h"
#include "platform/net/listen_socket.h"

namespace vesk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBodyChunk = 16 * 1024;
// What one read takes while a connection waits for its next request.
constexpr std::size_t kFirstRead = 4 * 1024;
// Pause before accepting again after the accept itself failed (out of
// descriptors, for example), so the failure does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long closing the server waits for replies still being written.
constexpr auto kDrainLimit = std::chrono::milliseconds(2000);
// A reply that its peer has taken no byte of for this long is stalled: its
// slot goes to a newcomer if need be. Replies go out in pieces of at most
// kWriteChunk, so that a reply still being taken shows it (a write completes
// only once the system has taken all it was given).
constexpr auto kStalledWrite = std::chrono::milliseconds(100);
constexpr std::size_t kWriteChunk = 64 * 1024;

bool address_is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_sendable_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return false;
  }
  // Only control characters could end the line or the head early; other
  // bytes (UTF-8 text such as a Cyrillic RequestId) go out as they are.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// IMF-fixdate by hand: strftime's day and month names follow the locale,
// which the desktop toolkit sets from the user's environment.
std::string http_date(std::time_t now) {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                      "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

std::string_view view(beast::string_view text) { return {text.data(), text.size()}; }

bool has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

using RequestParser = http::request_parser<http::buffer_body>;

// A parser for the next request on a connection.
void start_parser(std::optional<RequestParser>& parser) {
  parser.emplace();
  // The body is cut here, not refused. (boost::none would disable the
  // limit, but this Beast compares lengths against it as if it were 0.)
  parser->body_limit(std::numeric_limits<std::uint64_t>::max());
}

// Keeps what fits of the `got` body bytes just read into `chunk`.
void keep_body_bytes(std::string& body, const std::vector<char>& chunk, std::size_t got) {
  std::size_t room = kMaxRequestBody - body.size();
  body.append(chunk.data(), std::min(got, room));
}

// What the consumer gets of a parsed request. Throws only on allocation.
ApiRequest to_api_request(const RequestParser::value_type& message, std::string body,
                          bool from_loopback) {
  ApiRequest request;
  request.method = lpfr::ascii_upper(view(message.method_string()));
  request.path = std::string(view(message.target()));
  for (const auto& field : message) {
    request.headers[lpfr::ascii_lower(view(field.name_string()))] = std::string(view(field.value()));
  }
  request.body = std::move(body);
  request.from_loopback = from_loopback;
  return request;
}

// A peer that has sent `bytes`, at most `piece` of them per read, and then
// stopped sending.
class SentBytes {
 public:
  SentBytes(std::string_view bytes, std::size_t piece)
      : rest_(bytes), piece_(std::max<std::size_t>(piece, 1)) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    ec = {};
    if (rest_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    std::size_t n =
        asio::buffer_copy(buffers, asio::buffer(rest_.data(), std::min(piece_, rest_.size())));
    rest_.remove_prefix(n);
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t piece_;
};

}  // namespace

std::optional<ApiRequest> read_request_bytes(std::string_view bytes, std::size_t piece) {
  try {
    SentBytes peer(bytes, piece);
    beast::flat_buffer buffer;
    std::optional<RequestParser> parser;
    start_parser(parser);
    boost::system::error_code ec;
    http::read_header(peer, buffer, *parser, ec);
    if (ec) return std::nullopt;
    std::string body;
    std::vector<char> chunk(kBodyChunk);
    while (!parser->is_done()) {
      auto& target = parser->get().body();
      target.data = chunk.data();
      target.size = chunk.size();
      http::read(peer, buffer, *parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      keep_body_bytes(body, chunk, chunk.size() - parser->get().body().size);
      if (ec) break;
    }
    return to_api_request(parser->get(), std::move(body), true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_loopback_peer(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(std::string(address), ec);
  return !ec && address_is_loopback(parsed);
}

// Everything below the public surface runs on the network thread, except
// the queue (guarded by queue_mutex) and the two atomics.
struct HttpServer::Impl {
  explicit Impl(const ServerOptions& opts) : options(opts) {}

  // An accepted socket, and whether its peer is on this computer.
  struct Accepted {
    tcp::socket socket;
    bool from_loopback = false;
  };

  void run();
  void do_accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  // Admits the waiting socket when there is room, making room by closing
  // the stalest connection that waits on its peer if need be; then accepts
  // again.
  void settle();
  void admit(Accepted accepted);
  bool evict_stalest();
  // While a newcomer waits for room and a reply is being written, looks
  // again once that reply may have stalled.
  void recheck_stalled_writes();
  // A connection started waiting for its next request, or writing its
  // reply: a newcomer may get its slot.
  void connection_waits_on_peer();
  void forget(Connection* connection);
  void push(Incoming incoming);
  void shut_down_network();

  // Declared first so it is destroyed last: sockets of pending handlers are
  // destroyed with it.
  asio::io_context ioc{1};
  // Keeps run() going while every connection waits on the consumer and no
  // accept is pending; ioc.stop() ends it.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  asio::steady_timer drain_timer{ioc};
  asio::steady_timer stall_timer{ioc};
  bool stall_check_pending = false;
  ServerOptions options;
  std::uint16_t port = 0;
  std::thread thread;

  std::vector<std::shared_ptr<Connection>> connections;
  bool accepting = false;  // an accept or its retry timer is pending
  // The peer's address as the pending accept gives it (from the accept call
  // itself: asked of the socket later, it is gone once the peer has reset
  // the connection, while its bytes are still read). Unspecified, which is
  // not loopback, when the system names none.
  tcp::endpoint accepted_peer;
  bool settling = false;
  bool shutting_down = false;
  std::optional<Accepted> waiting;  // accepted, not yet admitted

  std::atomic<std::size_t> open_count{0};
  std::atomic<bool> open{true};

  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Incoming> queue;  // guarded by queue_mutex
  bool queue_closed = false;   // guarded by queue_mutex
};

class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket, bool from_loopback)
      : server_(server), stream_(std::move(socket)), chunk_(kBodyChunk), from_loopback_(from_loopback) {}

  void start() { await_request(); }

  // Idempotent; the connection leaves the server's list at once.
  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_.forget(this);
  }

  // Waiting on its peer: for a request or the rest of one (nothing of it is
  // with the consumer yet), or to take more of a stalled reply (the reply is
  // given; a peer that does not read it loses only its own answer).
  bool evictable(Clock::time_point now) const {
    if (state_ == State::kWriting) return now - last_progress_ >= kStalledWrite;
    return state_ == State::kAwaitingRequest || state_ == State::kReadingHeader || state_ == State::kReadingBody;
  }
  bool writing() const { return state_ == State::kWriting; }
  // The last time bytes of a request came in or bytes of a reply went out
  // (or the wait for a request began).
  Clock::time_point last_progress() const { return last_progress_; }

  void send(ApiReply reply) {
    if (state_ != State::kQueued) return;
    state_ = State::kWriting;
    try {
      build_response(reply);
      serializer_.emplace(response_);
      serializer_->limit(kWriteChunk);
    } catch (const std::exception&) {
      close();
      return;
    }
    last_progress_ = Clock::now();
    stream_.expires_after(server_.options.write_timeout);
    write_some();
    server_.connection_waits_on_peer();
  }

 private:
  enum class State { kAwaitingRequest, kReadingHeader, kReadingBody, kQueued, kWriting, kClosed };

  void await_request() {
    state_ = State::kAwaitingRequest;
    last_progress_ = Clock::now();
    start_parser(parser_);
    body_.clear();
    if (buffer_.size() > 0) {
      // The client sent its next request before the reply came.
      read_header();
    } else {
      stream_.expires_after(server_.options.idle_timeout);
      stream_.async_read_some(buffer_.prepare(kFirstRead),
                              [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                if (self->state_ == State::kClosed) return;
                                if (ec) {
                                  self->close();
                                  return;
                                }
                                self->buffer_.commit(n);
                                self->read_header();
                              });
    }
    server_.connection_waits_on_peer();
  }

  // From the request's first byte, header and body together have
  // request_timeout: a peer that stops sending holds its slot that long at
  // most.
  void read_header() {
    state_ = State::kReadingHeader;
    last_progress_ = Clock::now();
    request_deadline_ = last_progress_ + server_.options.request_timeout;
    stream_.expires_at(request_deadline_);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t) { self->on_header(ec); });
  }

  void on_header(boost::system::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      close();
      return;
    }
    state_ = State::kReadingBody;
    last_progress_ = Clock::now();
    const auto& request = parser_->get();
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    head_ = request.method() == http::verb::head;
    if (parser_->is_done()) {
      enqueue();
      return;
    }
    if (version_ >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
      continue_ = http::response<http::empty_body>(http::status::continue_, version_);
      stream_.expires_at(request_deadline_);
      http::async_write(stream_, continue_,
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          if (self->state_ == State::kClosed) return;
                          if (ec) {
                            self->close();
                            return;
                          }
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    stream_.expires_at(request_deadline_);
    // Some bytes at a time, so that progress is seen as it comes.
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->on_body(ec);
                          });
  }

  void on_body(boost::system::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = chunk_.size() - parser_->get().body().size;
    if (got > 0) last_progress_ = Clock::now();
    keep_body_bytes(body_, chunk_, got);
    if (ec) {
      // The request goes on with what came; the connection cannot be reused.
      keep_alive_ = false;
      enqueue();
      return;
    }
    if (parser_->is_done()) {
      enqueue();
    } else {
      read_body();
    }
  }

  void enqueue() {
    state_ = State::kQueued;
    Incoming incoming;
    try {
      incoming.request = to_api_request(parser_->get(), std::move(body_), from_loopback_);
    } catch (const std::exception&) {
      close();
      return;
    }
    body_.clear();
    incoming.connection = shared_from_this();
    server_.push(std::move(incoming));
  }

  void build_response(const ApiReply& reply) {
    response_ = {};
    response_.version(version_);
    unsigned status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
    response_.result(status);
    for (const auto& [name, value] : reply.headers) {
      if (!is_sendable_header(name, value)) continue;
      if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding")) {
        continue;
      }
      response_.insert(name, value);
    }
    if (response_.find(http::field::server) == response_.end()) {
      response_.set(http::field::server, beast::string_view(kServerHeader.data(), kServerHeader.size()));
    }
    if (response_.find(http::field::date) == response_.end()) {
      response_.set(http::field::date, http_date(std::time(nullptr)));
    }
    response_.keep_alive(keep_alive_);
    if (has_no_body(status)) return;
    response_.body() = reply.body;
    response_.prepare_payload();
    if (head_) {
      response_.body().clear();
      response_.content_length(reply.body.size());
    }
  }

  // Some bytes at a time, so that the reply's progress is seen as it goes
  // (a peer that stops reading holds its slot only until a newcomer needs
  // it).
  void write_some() {
    http::async_write_some(stream_, *serializer_,
                           [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                             self->on_write_some(ec, n);
                           });
  }

  void on_write_some(boost::system::error_code ec, std::size_t written) {
    if (state_ == State::kClosed) return;
    if (written > 0) last_progress_ = Clock::now();
    if (!ec && !serializer_->is_done()) {
      write_some();
      return;
    }
    on_written(ec);
  }

  void on_written(boost::system::error_code ec) {
    if (ec || !keep_alive_ || response_.need_eof() || server_.shutting_down) {
      close();
      return;
    }
    serializer_.reset();
    response_ = {};
    await_request();
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::vector<char> chunk_;
  std::string body_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> response_;
  // Writes response_; holds a reference to it.
  std::optional<http::response_serializer<http::string_body>> serializer_;
  State state_ = State::kAwaitingRequest;
  Clock::time_point last_progress_ = Clock::now();
  Clock::time_point request_deadline_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool from_loopback_;
};

void HttpServer::Impl::run() {
  // A handler that throws must not end the network thread: every connection
  // would hang.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception&) {
    }
  }
}

void HttpServer::Impl::do_accept() {
  // One accepted socket at most waits for room; the rest wait in the listen
  // backlog.
  if (shutting_down || waiting || !acceptor.is_open()) {
    accepting = false;
    return;
  }
  accepting = true;
  accepted_peer = tcp::endpoint();
  acceptor.async_accept(ioc, accepted_peer, [this](const boost::system::error_code& ec, tcp::socket socket) {
    on_accept(ec, std::move(socket));
  });
}

void HttpServer::Impl::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  accepting = false;
  if (ec == asio::error::operation_aborted || shutting_down || !acceptor.is_open()) return;
  if (ec) {
    accepting = true;  // the timer below takes the place of the accept
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](const boost::system::error_code& wait_ec) {
      accepting = false;
      if (!wait_ec) do_accept();
    });
    return;
  }
  waiting = Accepted{std::move(socket), address_is_loopback(accepted_peer.address())};
  settle();
}

void HttpServer::Impl::settle() {
  if (settling || shutting_down) return;
  settling = true;
  if (waiting && (connections.size() < options.max_connections || evict_stalest())) {
    Accepted accepted = std::move(*waiting);
    waiting.reset();
    admit(std::move(accepted));
  } else if (waiting) {
    recheck_stalled_writes();
  }
  settling = false;
  if (!accepting) do_accept();
}

void HttpServer::Impl::admit(Accepted accepted) {
  // Programs started by this one (the browser opener) must not inherit the
  // connection.
  platform::keep_from_child_processes(accepted.socket.native_handle());
  boost::system::error_code ignored;
  accepted.socket.set_option(tcp::no_delay(true), ignored);
  try {
    auto connection = std::make_shared<Connection>(*this, std::move(accepted.socket), accepted.from_loopback);
    connections.push_back(connection);
    open_count = connections.size();
    connection->start();
  } catch (const std::exception&) {
  }
}

bool HttpServer::Impl::evict_stalest() {
  // Peers that hold slots while the server waits on them (idle, a header or
  // body that stopped coming, a reply they do not read) give way to a
  // newcomer, the one stalled longest first, so they cannot keep a till out
  // however many they open.
  // A stalled writer goes only when no reader can: its peer would lose a
  // reply already given, an idle or slow reader loses nothing.
  const Clock::time_point now = Clock::now();
  std::shared_ptr<Connection> oldest;
  auto before = [](const Connection& a, const Connection& b) {
    if (a.writing() != b.writing()) return !a.writing();
    return a.last_progress() < b.last_progress();
  };
  for (const auto& connection : connections) {
    if (connection->evictable(now) && (!oldest || before(*connection, *oldest))) oldest = connection;
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void HttpServer::Impl::recheck_stalled_writes() {
  if (stall_check_pending) return;
  if (std::none_of(connections.begin(), connections.end(), [](const auto& c) { return c->writing(); })) return;
  stall_check_pending = true;
  stall_timer.expires_after(kStalledWrite);
  stall_timer.async_wait([this](const boost::system::error_code& ec) {
    stall_check_pending = false;
    if (!ec) settle();
  });
}

void HttpServer::Impl::connection_waits_on_peer() {
  if (waiting) settle();
}

void HttpServer::Impl::forget(Connection* connection) {
  std::erase_if(connections, [connection](const auto& c) { return c.get() == connection; });
  open_count = connections.size();
  if (shutting_down) {
    if (connections.empty()) ioc.stop();
    return;
  }
  settle();
}

void HttpServer::Impl::push(Incoming incoming) {
  {
    std::lock_guard lock(queue_mutex);
    if (queue_closed) return;
    queue.push_back(std::move(incoming));
  }
  queue_ready.notify_one();
}

void HttpServer::Impl::shut_down_network() {
  shutting_down = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  accept_retry.cancel();
  stall_timer.cancel();
  waiting.reset();
  // Replies being written may finish (a reply given just before a restart
  // must reach its client); everything else closes now.
  auto all = connections;
  for (const auto& connection : all) {
    if (!connection->writing()) connection->close();
  }
  if (connections.empty()) {
    ioc.stop();
    return;
  }
  drain_timer.expires_after(kDrainLimit);
  drain_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    auto rest = connections;
    for (const auto& connection : rest) connection->close();
    ioc.stop();
  });
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { close(); }

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(
    ListenSocket listener, const ServerOptions& options) {
  try {
    auto impl = std::make_unique<Impl>(options);
    impl->port = listener.port();
    boost::system::error_code ec;
    impl->acceptor.assign(tcp::v4(), listener.native(), ec);
    if (ec) return std::unexpected("cannot adopt the listening socket: " + ec.message());
    (void)listener.release();  // the acceptor owns it now
    impl->acceptor.non_blocking(true, ec);
    asio::post(impl->ioc, [raw = impl.get()] { raw->do_accept(); });
    impl->thread = std::thread([raw = impl.get()] { raw->run(); });
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot start the HTTP server: ") + e.what());
  }
}

std::optional<HttpServer::Incoming> HttpServer::wait_request(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->queue_mutex);
  impl_->queue_ready.wait_for(lock, timeout,
                              [&] { return impl_->queue_closed || !impl_->queue.empty(); });
  if (impl_->queue.empty()) return std::nullopt;
  Incoming incoming = std::move(impl_->queue.front());
  impl_->queue.pop_front();
  return incoming;
}

void HttpServer::reply(const Incoming& incoming, ApiReply reply) {
  if (!incoming.connection || !impl_->open) return;
  asio::post(impl_->ioc, [connection = incoming.connection, reply = std::move(reply)]() mutable {
    connection->send(std::move(reply));
  });
}

void HttpServer::close() {
  if (!impl_ || !impl_->open.exchange(false)) return;
  if (impl_->thread.joinable()) {
    asio::post(impl_->ioc, [raw = impl_.get()] { raw->shut_down_network(); });
    impl_->thread.join();
  }
  // The network thread has ended: whatever it left is safe to touch here.
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  std::deque<Incoming> dropped;
  {
    std::lock_guard lock(impl_->queue_mutex);
    impl_->queue_closed = true;
    dropped.swap(impl_->queue);
  }
  impl_->queue_ready.notify_all();
}

bool HttpServer::is_open() const { return impl_->open; }

std::uint16_t HttpServer::port() const { return impl_->port; }

std::size_t HttpServer::open_connections() const { return impl_->open_count; }

std::size_t HttpServer::queued_requests() const {
  std::lock_guard lock(impl_->queue_mutex);
  return impl_->queue.size();
}

}  // namespace vesk
