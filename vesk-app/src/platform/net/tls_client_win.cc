// Windows backend of tls_client.h: Schannel through SSPI over a Winsock
// socket. The credentials handle holds the client certificate (the system
// finds its key); Schannel keeps its session cache per credentials handle,
// so a client that keeps its handle resumes its sessions.
#include "platform/net/tls_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <security.h>
#include <schannel.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/net/resolve.h"
#include "platform/net/socket_handle.h"
#include "platform/text/win32_text.h"

namespace vesk::platform {
namespace {

using Kind = TlsExchangeError::Kind;

TlsExchangeError error(Kind kind, std::string text) { return {kind, std::move(text)}; }

// The system's text of an SSPI status, or its number when it has none.
std::string status_text(SECURITY_STATUS status) {
  std::string text = win32_error_text(static_cast<unsigned long>(status));
  if (text.starts_with("error ")) {
    char number[32];
    std::snprintf(number, sizeof number, "error %#lx", static_cast<unsigned long>(status));
    text = number;
  }
  return text;
}

std::string socket_error_text() { return errno_text(::WSAGetLastError()); }

struct ContextFree {
  void operator()(const CERT_CONTEXT* context) const { ::CertFreeCertificateContext(context); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

struct ChainFree {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using ChainPtr = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFree>;

// A security context of one connection, deleted with it.
class SecurityContext {
 public:
  SecurityContext() = default;
  SecurityContext(const SecurityContext&) = delete;
  SecurityContext& operator=(const SecurityContext&) = delete;
  ~SecurityContext() {
    if (live_) ::DeleteSecurityContext(&handle_);
  }
  CtxtHandle* get() { return live_ ? &handle_ : nullptr; }
  CtxtHandle* out() { return &handle_; }
  void set_live() { live_ = true; }

 private:
  CtxtHandle handle_{};
  bool live_ = false;
};

// A token SSPI allocated.
struct OutputToken {
  SecBuffer buffer{0, SECBUFFER_TOKEN, nullptr};
  OutputToken() = default;
  OutputToken(const OutputToken&) = delete;
  OutputToken& operator=(const OutputToken&) = delete;
  ~OutputToken() {
    if (buffer.pvBuffer != nullptr) ::FreeContextBuffer(buffer.pvBuffer);
  }
};

bool send_all(SOCKET socket, const char* data, std::size_t size) {
  while (size > 0) {
    const int chunk = size > 1 << 30 ? 1 << 30 : static_cast<int>(size);
    const int n = ::send(socket, data, chunk, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends what the socket has (blocking); 0 at the peer's close, < 0 on an
// error or the receive time-out.
int receive_more(SOCKET socket, std::vector<char>& into) {
  char buffer[16384];
  const int n = ::recv(socket, buffer, sizeof buffer, 0);
  if (n > 0) into.insert(into.end(), buffer, buffer + n);
  return n;
}

std::expected<SocketHandle, std::string> connect_tcp(const std::string& host, std::uint16_t port) {
  auto resolved = resolve(host, port, SOCK_STREAM);
  if (!resolved) return std::unexpected(resolved.error());
  int last_error = WSAEHOSTUNREACH;
  for (addrinfo* a = resolved->get(); a != nullptr; a = a->ai_next) {
    SocketHandle socket(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    if (!socket) {
      last_error = ::WSAGetLastError();
      continue;
    }
    if (::connect(socket.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return socket;
    last_error = ::WSAGetLastError();
  }
  return std::unexpected(errno_text(last_error));
}

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_USE_SUPPLIED_CREDS;

// Runs the handshake from `*received` (bytes already read, possibly none)
// until Schannel has a context; what the server sent after it is left in
// `*received`. Sends Schannel's tokens as they come. The error is the
// status text, or the transport's.
std::expected<void, TlsExchangeError> handshake(CredHandle* credentials, SecurityContext& context,
                                                std::wstring& target, SOCKET socket, std::vector<char>* received) {
  bool read_first = received->empty() && context.get() != nullptr;
  for (;;) {
    if (read_first) {
      const int n = receive_more(socket, *received);
      if (n == 0) return std::unexpected(error(Kind::kHandshake, "the server closed the connection"));
      if (n < 0) return std::unexpected(error(Kind::kHandshake, socket_error_text()));
    }
    SecBuffer in[2] = {{static_cast<unsigned long>(received->size()), SECBUFFER_TOKEN, received->data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in};
    OutputToken token;
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &token.buffer};
    ULONG flags = 0;
    const bool first = context.get() == nullptr;
    const SECURITY_STATUS status = ::InitializeSecurityContextW(
        credentials, context.get(), target.data(), kContextRequest, 0, 0, first ? nullptr : &in_desc, 0,
        context.out(), &out_desc, &flags, nullptr);
    if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) context.set_live();
    if (token.buffer.cbBuffer > 0 && token.buffer.pvBuffer != nullptr &&
        !send_all(socket, static_cast<const char*>(token.buffer.pvBuffer), token.buffer.cbBuffer)) {
      return std::unexpected(error(Kind::kHandshake, socket_error_text()));
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      read_first = true;
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      return std::unexpected(error(Kind::kHandshake, status_text(status)));
    }
    // What Schannel did not take belongs to the next message.
    if (!first && in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
      received->erase(received->begin(), received->end() - in[1].cbBuffer);
    } else if (!first) {
      received->clear();
    }
    if (status == SEC_E_OK) return {};
    read_first = received->empty();
  }
}

// The server's chain checked by the system: trusted roots, usage, validity
// and `target` against the certificate's names.
std::expected<void, std::string> verify_server(CtxtHandle* context, std::wstring& target) {
  const CERT_CONTEXT* raw = nullptr;
  const SECURITY_STATUS status = ::QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &raw);
  if (status != SEC_E_OK || raw == nullptr) return std::unexpected("the server sent no certificate");
  ContextPtr server(raw);
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  char* usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* raw_chain = nullptr;
  if (!::CertGetCertificateChain(nullptr, server.get(), nullptr, server->hCertStore, &chain_para, 0, nullptr,
                                 &raw_chain)) {
    return std::unexpected("certificate verify failed: " + win32_error_text(::GetLastError()));
  }
  ChainPtr chain(raw_chain);
  // The chain's own status first: the policy check alone lets an
  // untrusted or partial chain through under wine.
  const DWORD trust = chain->TrustStatus.dwErrorStatus;
  if (trust != CERT_TRUST_NO_ERROR) {
    SECURITY_STATUS reason = CERT_E_CHAINING;
    if (trust & CERT_TRUST_IS_UNTRUSTED_ROOT) reason = CERT_E_UNTRUSTEDROOT;
    if (trust & CERT_TRUST_IS_NOT_TIME_VALID) reason = CERT_E_EXPIRED;
    if (trust & CERT_TRUST_IS_REVOKED) reason = CRYPT_E_REVOKED;
    if (trust & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) reason = CERT_E_WRONG_USAGE;
    return std::unexpected("certificate verify failed: " + status_text(reason));
  }
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = target.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS result{};
  result.cbSize = sizeof result;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &result)) {
    return std::unexpected("certificate verify failed: " + win32_error_text(::GetLastError()));
  }
  if (result.dwError != 0) return std::unexpected("certificate verify failed: " + status_text(result.dwError));
  return {};
}

}  // namespace

struct TlsClient::State {
  ContextPtr certificate;
  CredHandle credentials{};
  bool* handshake_failed = nullptr;
  ~State() { ::FreeCredentialsHandle(&credentials); }
};

TlsClient::TlsClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

TlsClient::~TlsClient() = default;

std::expected<std::unique_ptr<TlsClient>, TlsExchangeError> TlsClient::create(const TlsClientIdentity& identity) {
  ContextPtr certificate(::CertDuplicateCertificateContext(identity.certificate));
  if (!certificate) return std::unexpected(error(Kind::kSetup, "no client certificate"));
  const CERT_CONTEXT* credentials_certificates[] = {certificate.get()};
  SCHANNEL_CRED schannel{};
  schannel.dwVersion = SCHANNEL_CRED_VERSION;
  schannel.cCreds = 1;
  schannel.paCred = credentials_certificates;
  // Only the certificate given; the server checked by verify_server, where
  // the result does not depend on what Schannel checks by itself.
  schannel.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
  wchar_t package[] = UNISP_NAME_W;
  CredHandle credentials{};
  TimeStamp expiry{};
  const SECURITY_STATUS status = ::AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr,
                                                             &schannel, nullptr, nullptr, &credentials, &expiry);
  if (status != SEC_E_OK) return std::unexpected(error(Kind::kCredentials, status_text(status)));
  auto state = std::make_unique<State>();
  state->certificate = std::move(certificate);
  state->credentials = credentials;
  state->handshake_failed = identity.handshake_failed;
  return std::unique_ptr<TlsClient>(new TlsClient(std::move(state)));
}

std::expected<std::string, TlsExchangeError> TlsClient::exchange(const std::string& host, std::uint16_t port,
                                                                 std::string_view request,
                                                                 std::chrono::milliseconds receive_timeout) {
  last_resumed_ = false;
  auto socket = connect_tcp(host, port);
  if (!socket) return std::unexpected(error(Kind::kTransport, socket.error()));
  const SOCKET s = socket->get();
  const DWORD timeout_ms = static_cast<DWORD>(receive_timeout.count());
  if (::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms) != 0) {
    return std::unexpected(error(Kind::kTransport, socket_error_text()));
  }

  std::wstring target = widen(host);
  SecurityContext context;
  std::vector<char> received;
  if (auto done = handshake(&state_->credentials, context, target, s, &received); !done) {
    if (state_->handshake_failed != nullptr) *state_->handshake_failed = true;
    return std::unexpected(std::move(done.error()));
  }
  if (auto trusted = verify_server(context.get(), target); !trusted) {
    return std::unexpected(error(Kind::kHandshake, std::move(trusted.error())));
  }
  SecPkgContext_SessionInfo session{};
  last_resumed_ = ::QueryContextAttributesW(context.get(), SECPKG_ATTR_SESSION_INFO, &session) == SEC_E_OK &&
                  (session.dwFlags & SSL_SESSION_RECONNECT) != 0;

  SecPkgContext_StreamSizes sizes{};
  SECURITY_STATUS status = ::QueryContextAttributesW(context.get(), SECPKG_ATTR_STREAM_SIZES, &sizes);
  if (status != SEC_E_OK) return std::unexpected(error(Kind::kSetup, status_text(status)));

  std::vector<char> record(sizes.cbHeader + sizes.cbMaximumMessage + sizes.cbTrailer);
  for (std::size_t written = 0; written < request.size();) {
    const std::size_t chunk = std::min<std::size_t>(request.size() - written, sizes.cbMaximumMessage);
    std::memcpy(record.data() + sizes.cbHeader, request.data() + written, chunk);
    SecBuffer buffers[4] = {
        {sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
        {static_cast<unsigned long>(chunk), SECBUFFER_DATA, record.data() + sizes.cbHeader},
        {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes.cbHeader + chunk},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    status = ::EncryptMessage(context.get(), 0, &desc, 0);
    if (status != SEC_E_OK) return std::unexpected(error(Kind::kTransport, status_text(status)));
    if (!send_all(s, record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer)) {
      return std::unexpected(error(Kind::kTransport, socket_error_text()));
    }
    written += chunk;
  }

  // Until the server closes: its close, the time-out or any other read
  // error ends the reply. TLS 1.3 sends tickets (and may ask for a new
  // handshake) after the handshake: Schannel takes them in as a handshake
  // message and the reading goes on.
  std::string reply;
  bool need_more = received.empty();
  for (;;) {
    if (need_more && receive_more(s, received) <= 0) break;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(received.size()), SECBUFFER_DATA, received.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    status = ::DecryptMessage(context.get(), &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      need_more = true;
      continue;
    }
    if (status == SEC_I_CONTEXT_EXPIRED) break;  // the server's close_notify
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      // An alert before any data: the server refused us after the handshake.
      if (reply.empty()) {
        return std::unexpected(error(Kind::kHandshake, "the server refused the connection: " + status_text(status)));
      }
      break;
    }
    std::vector<char> extra;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) {
        reply.append(static_cast<const char*>(buffer.pvBuffer), buffer.cbBuffer);
      } else if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) {
        const char* start = static_cast<const char*>(buffer.pvBuffer);
        extra.assign(start, start + buffer.cbBuffer);
      }
    }
    received = std::move(extra);
    if (status == SEC_I_RENEGOTIATE) {
      if (!handshake(&state_->credentials, context, target, s, &received)) break;
    }
    need_more = received.empty();
  }
  return reply;
}

}  // namespace vesk::platform
