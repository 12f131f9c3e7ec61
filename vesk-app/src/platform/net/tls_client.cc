#include "platform/net/tls_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "platform/crypto/openssl_errors.h"
#include "platform/crypto/openssl_handles.h"
#include "platform/net/resolve.h"
#include "platform/files/unique_fd.h"

namespace vesk::platform {
namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<&SSL_free>>;
using SslSessionPtr = std::unique_ptr<SSL_SESSION, OpenSslDeleter<&SSL_SESSION_free>>;

// OpenSSL's socket BIO writes with plain send(), which raises SIGPIPE on a
// connection the peer has closed; the signal is held back for this thread
// and a pending one taken away before the mask is restored.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::expected<UniqueFd, std::string> connect_tcp(const std::string& host, std::uint16_t port) {
  auto resolved = resolve(host, port, SOCK_STREAM);
  if (!resolved) return std::unexpected(resolved.error());
  const AddrInfoList& list = *resolved;
  int last_error = EHOSTUNREACH;
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    int r;
    do {
      r = ::connect(fd.get(), a->ai_addr, a->ai_addrlen);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return fd;
    last_error = errno;
  }
  return std::unexpected(errno_text(last_error));
}

TlsExchangeError error(TlsExchangeError::Kind kind, std::string text) { return {kind, std::move(text)}; }

// Why SSL_connect failed, in the most telling words available.
std::string handshake_failure(SSL* ssl, int rc) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    ERR_clear_error();
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  }
  const int saved_errno = errno;
  const int kind = SSL_get_error(ssl, rc);
  if (kind == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    return saved_errno != 0 && rc < 0 ? errno_text(saved_errno) : "the server closed the connection";
  }
  return drain_openssl_errors("handshake failed");
}

}  // namespace

struct TlsClient::State {
  SslCtxPtr ctx;
  SslSessionPtr session;  // the server's last resumable session, for `host`:`port`
  std::string host;
  std::uint16_t port = 0;
};

TlsClient::TlsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsClient::~TlsClient() = default;

std::expected<std::unique_ptr<TlsClient>, TlsExchangeError> TlsClient::create(const TlsClientIdentity& identity) {
  using Kind = TlsExchangeError::Kind;
  ERR_clear_error();
  auto state = std::make_unique<State>();
  state->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = state->ctx.get();
  if (ctx == nullptr) return std::unexpected(error(Kind::kSetup, drain_openssl_errors("cannot create a TLS context")));
  if (SSL_CTX_use_certificate(ctx, identity.certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, identity.key) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(error(Kind::kSetup, drain_openssl_errors("the client certificate or key was refused")));
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return std::unexpected(error(Kind::kSetup, drain_openssl_errors("cannot load the system trust store")));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return std::unique_ptr<TlsClient>(new TlsClient(std::move(state)));
}

std::expected<std::string, TlsExchangeError> TlsClient::exchange(const std::string& host, std::uint16_t port,
                                                                 std::string_view request,
                                                                 std::chrono::milliseconds receive_timeout) {
  using Kind = TlsExchangeError::Kind;
  ERR_clear_error();
  last_resumed_ = false;
  SslSessionPtr offered;
  if (state_->session && state_->host == host && state_->port == port) offered = std::move(state_->session);
  state_->session.reset();

  auto fd = connect_tcp(host, port);
  if (!fd) return std::unexpected(error(Kind::kTransport, fd.error()));
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(receive_timeout).count();
  timeval tv{static_cast<time_t>(micros / 1000000), static_cast<suseconds_t>(micros % 1000000)};
  if (setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(error(Kind::kTransport, errno_text(errno)));
  }

  SslPtr ssl(SSL_new(state_->ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd->get()) != 1) {
    return std::unexpected(error(Kind::kSetup, drain_openssl_errors("cannot create a TLS session")));
  }
  if (is_ip_literal(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      return std::unexpected(error(Kind::kSetup, drain_openssl_errors("cannot set the server address to verify")));
    }
  } else if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 || SSL_set1_host(ssl.get(), host.c_str()) != 1) {
    return std::unexpected(error(Kind::kSetup, drain_openssl_errors("cannot set the server name")));
  }
  // A session that cannot be offered any more is only a full handshake.
  if (offered && SSL_SESSION_is_resumable(offered.get()) == 1) (void)SSL_set_session(ssl.get(), offered.get());
  ERR_clear_error();

  SigpipeBlock no_sigpipe;
  errno = 0;
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) return std::unexpected(error(Kind::kHandshake, handshake_failure(ssl.get(), rc)));

  std::size_t written = 0;
  while (written < request.size()) {
    std::size_t n = 0;
    errno = 0;
    if (SSL_write_ex(ssl.get(), request.data() + written, request.size() - written, &n) != 1) {
      const int saved_errno = errno;
      std::string text = drain_openssl_errors(saved_errno != 0 ? errno_text(saved_errno) : "write failed");
      return std::unexpected(error(Kind::kTransport, std::move(text)));
    }
    written += n;
  }

  std::string reply;
  char buffer[16384];
  // With TLS 1.3 the server's tickets come after the handshake and are taken
  // in while reading. A copy is kept at once: a server that closes without
  // close_notify ends the reading with an error, which marks the
  // connection's own session as not resumable.
  SslSessionPtr resumable;
  const SSL_SESSION* copied = nullptr;
  for (;;) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n) == 1) {
      reply.append(buffer, n);
      const SSL_SESSION* now = SSL_get0_session(ssl.get());
      if (now != copied && now != nullptr && SSL_SESSION_is_resumable(now) == 1) {
        resumable.reset(SSL_SESSION_dup(now));
        copied = now;
      }
      continue;
    }
    const int kind = SSL_get_error(ssl.get(), 0);
    if (kind == SSL_ERROR_SSL && reply.empty()) {
      const unsigned long e = ERR_peek_error();
      if (ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) >= SSL_AD_REASON_OFFSET) {
        return std::unexpected(error(Kind::kHandshake, drain_openssl_errors("the server refused the connection")));
      }
    }
    break;  // the close, the time-out or any other read error ends the reply
  }
  ERR_clear_error();
  if (SSL_get_shutdown(ssl.get()) & SSL_RECEIVED_SHUTDOWN) SSL_shutdown(ssl.get());
  ERR_clear_error();
  last_resumed_ = SSL_session_reused(ssl.get()) == 1;
  if (resumable) {
    state_->session = std::move(resumable);
    state_->host = host;
    state_->port = port;
  }
  return reply;
}

}  // namespace vesk::platform
