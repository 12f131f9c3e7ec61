// One HTTPS-style exchange over TLS with a client certificate: connect,
// handshake, write the request bytes, read until the server closes.
//
//   auto client = platform::TlsClient::create(identity);
//   auto reply = (*client)->exchange("vsdc.example", 443, request, std::chrono::seconds(60));
//
// The server is verified against the system trust store and the host. On
// Linux: OpenSSL's default verify paths (which honour SSL_CERT_FILE and
// SSL_CERT_DIR); a DNS name is sent as SNI and matched against the
// certificate's names, an IP literal is matched against its IP addresses.
// On Windows: Schannel with the host as its target name (SNI), and the
// server's chain checked by the system's chain engine against the user's
// and the computer's trusted roots and the host name.
//
// Thread-safety: no shared state between clients; SIGPIPE is blocked in the calling thread
// while the exchange writes, so a closed peer is an error and not a signal.
#ifndef VESK_PLATFORM_NET_TLS_CLIENT_H_
#define VESK_PLATFORM_NET_TLS_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#ifdef _WIN32
struct _CERT_CONTEXT;  // <wincrypt.h>
#else
#include <openssl/evp.h>
#include <openssl/x509.h>
#endif

namespace vesk::platform {

#ifdef _WIN32
// Borrowed; must stay live for the whole client. The certificate's context
// in a system store: the system finds its private key from it (the key of
// a smart card needs its PIN given beforehand, platform/card/card_key_store.h).
// `handshake_failed`, when given, is set when a handshake of the client
// fails (the key may be gone with its card); it must outlive the client.
struct TlsClientIdentity {
  const _CERT_CONTEXT* certificate = nullptr;
  bool* handshake_failed = nullptr;
};
#else
// Borrowed; both must stay live for the whole exchange.
struct TlsClientIdentity {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
};
#endif

struct TlsExchangeError {
  enum class Kind {
    kSetup,        // TLS context, the certificate or the key refused
    kCredentials,  // Windows: Schannel refused the credentials of the certificate
    kTransport,    // resolution, connection, socket option or write
    kHandshake,    // the handshake, or the server refusing us before any data
  };
  Kind kind = Kind::kTransport;
  std::string text;  // the library's or the system's text
};

// A TLS client of one identity that keeps, between exchanges, its context
// and the session the server last offered for resumption: a later exchange
// with the same host and port resumes it, so the private key signs nothing
// while the server still accepts the session (with a smart card's key, the
// card is not asked again). A refused or expired session falls back to a
// full handshake by itself.
//
// Thread-safety: none; one user at a time.
class TlsClient {
 public:
  // The context with the identity and the system trust store. REQUIRES: the
  // certificate and key outlive the client (it holds references).
  [[nodiscard]] static std::expected<std::unique_ptr<TlsClient>, TlsExchangeError> create(
      const TlsClientIdentity& identity);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // The bytes the server sent until it closed the connection. A read error
  // after the handshake (the receive time-out included) ends the reading
  // and what came so far is the result; only an alert that arrives before
  // any byte counts as a handshake failure (TLS 1.3 servers refuse a client
  // certificate that way, after the client has finished its handshake). A
  // failed exchange forgets the kept session.
  [[nodiscard]] std::expected<std::string, TlsExchangeError> exchange(const std::string& host, std::uint16_t port,
                                                                      std::string_view request,
                                                                      std::chrono::milliseconds receive_timeout);

  // Whether the last successful exchange resumed a session.
  bool last_resumed() const { return last_resumed_; }

 private:
  struct State;
  explicit TlsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  bool last_resumed_ = false;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NET_TLS_CLIENT_H_
