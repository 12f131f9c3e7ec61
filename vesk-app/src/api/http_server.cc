#include "api/http_server.h"

#ifndef _WIN32
#include <fcntl.h>
#endif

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

namespace vesk {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServerName = "Lumivane Vesk";
constexpr std::size_t kBodyChunk = 16 * 1024;
// Pause before accepting again after the accept itself failed (out of
// descriptors, for example), so the failure does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// How long closing the server waits for replies still being written.
constexpr auto kDrainLimit = std::chrono::milliseconds(2000);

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
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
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

}  // namespace

bool is_loopback_peer(std::string_view address) {
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(std::string(address), ec);
  if (ec) return true;
  return address_is_loopback(parsed);
}

// Everything below the public surface runs on the network thread, except
// the queue (guarded by queue_mutex) and the two atomics.
struct HttpServer::Impl {
  explicit Impl(const ServerOptions& opts) : options(opts) {}

  void run();
  void do_accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  // Admits the waiting socket when there is room, making room by closing
  // the longest idle connection if need be; then accepts again.
  void settle();
  void admit(tcp::socket socket);
  bool evict_longest_idle();
  // A connection started waiting for a request header.
  void connection_idle();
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
  ServerOptions options;
  std::uint16_t port = 0;
  std::thread thread;

  std::vector<std::shared_ptr<Connection>> connections;
  bool accepting = false;  // an accept or its retry timer is pending
  bool settling = false;
  bool shutting_down = false;
  std::optional<tcp::socket> waiting;  // accepted, not yet admitted

  std::atomic<std::size_t> open_count{0};
  std::atomic<bool> open{true};

  std::mutex queue_mutex;
  std::condition_variable queue_ready;
  std::deque<Incoming> queue;  // guarded by queue_mutex
  bool queue_closed = false;   // guarded by queue_mutex
};

class HttpServer::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), chunk_(kBodyChunk) {
    boost::system::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    from_loopback_ = ec ? true : address_is_loopback(peer.address());
  }

  void start() { read_header(); }

  // Idempotent; the connection leaves the server's list at once.
  void close() {
    if (state_ == State::kClosed) return;
    state_ = State::kClosed;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    server_.forget(this);
  }

  bool idle() const { return state_ == State::kAwaitingHeader; }
  bool writing() const { return state_ == State::kWriting; }
  Clock::time_point idle_since() const { return idle_since_; }

  void send(ApiReply reply) {
    if (state_ != State::kQueued) return;
    state_ = State::kWriting;
    try {
      build_response(reply);
    } catch (const std::exception&) {
      close();
      return;
    }
    stream_.expires_after(server_.options.write_timeout);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->on_written(ec);
                      });
  }

 private:
  enum class State { kAwaitingHeader, kReadingBody, kQueued, kWriting, kClosed };
  using Parser = http::request_parser<http::buffer_body>;

  void read_header() {
    state_ = State::kAwaitingHeader;
    idle_since_ = Clock::now();
    parser_.emplace();
    // The body is cut here, not refused. (boost::none would disable the
    // limit, but this Beast compares lengths against it as if it were 0.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    body_.clear();
    stream_.expires_after(server_.options.header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](boost::system::error_code ec,
                                                        std::size_t) { self->on_header(ec); });
    server_.connection_idle();
  }

  void on_header(boost::system::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      close();
      return;
    }
    state_ = State::kReadingBody;
    const auto& request = parser_->get();
    version_ = request.version();
    keep_alive_ = request.keep_alive();
    head_ = request.method() == http::verb::head;
    if (parser_->is_done()) {
      enqueue();
      return;
    }
    body_deadline_ = Clock::now() + server_.options.body_timeout;
    if (version_ >= 11 && beast::iequals(request[http::field::expect], "100-continue")) {
      continue_ = http::response<http::empty_body>(http::status::continue_, version_);
      stream_.expires_at(body_deadline_);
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
    stream_.expires_at(body_deadline_);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       self->on_body(ec);
                     });
  }

  void on_body(boost::system::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec == http::error::need_buffer) ec = {};
    std::size_t got = chunk_.size() - parser_->get().body().size;
    std::size_t room = kMaxRequestBody - body_.size();
    body_.append(chunk_.data(), std::min(got, room));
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
      const auto& message = parser_->get();
      ApiRequest& request = incoming.request;
      request.method = ascii_upper(view(message.method_string()));
      request.path = std::string(view(message.target()));
      for (const auto& field : message) {
        request.headers[ascii_lower(view(field.name_string()))] = std::string(view(field.value()));
      }
      request.body = std::move(body_);
      request.from_loopback = from_loopback_;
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
      response_.set(http::field::server, kServerName);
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

  void on_written(boost::system::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec || !keep_alive_ || response_.need_eof() || server_.shutting_down) {
      close();
      return;
    }
    response_ = {};
    read_header();
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::vector<char> chunk_;
  std::string body_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> response_;
  State state_ = State::kAwaitingHeader;
  Clock::time_point idle_since_ = Clock::now();
  Clock::time_point body_deadline_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool head_ = false;
  bool from_loopback_ = true;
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
  acceptor.async_accept(ioc, [this](const boost::system::error_code& ec, tcp::socket socket) {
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
  waiting = std::move(socket);
  settle();
}

void HttpServer::Impl::settle() {
  if (settling || shutting_down) return;
  settling = true;
  if (waiting && (connections.size() < options.max_connections || evict_longest_idle())) {
    tcp::socket socket = std::move(*waiting);
    waiting.reset();
    admit(std::move(socket));
  }
  settling = false;
  if (!accepting) do_accept();
}

void HttpServer::Impl::admit(tcp::socket socket) {
  // Programs started by this one (the browser opener) must not inherit the
  // connection. (Windows children are started without inheriting handles.)
#ifndef _WIN32
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
#endif
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.push_back(connection);
    open_count = connections.size();
    connection->start();
  } catch (const std::exception&) {
  }
}

bool HttpServer::Impl::evict_longest_idle() {
  std::shared_ptr<Connection> oldest;
  for (const auto& connection : connections) {
    if (connection->idle() && (!oldest || connection->idle_since() < oldest->idle_since())) {
      oldest = connection;
    }
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void HttpServer::Impl::connection_idle() {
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
    impl->acceptor.assign(tcp::v4(), listener.fd(), ec);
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

}  // namespace vesk
