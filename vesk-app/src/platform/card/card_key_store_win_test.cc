// The card's certificate as Windows presents it, with a software key: a
// certificate of a test CA in the user's "MY" store, the CA among the
// user's trusted roots, and TLS with that certificate (its key imported
// into this process) against a loopback server of this test (OpenSSL) that
// requires a client certificate of that CA.
#include "platform/card/card_key_store.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/net/socket_handle.h"
#include "platform/card/user_store_test_util.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using namespace store_test;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<&SSL_free>>;

constexpr const char* kPin = "1234";

// A TLS server on 127.0.0.1 that requires a client certificate of
// `client_ca` and answers each connection with an HTTP/1.0 reply naming
// the serialNumber of the client's certificate, whether the session was
// resumed, the length of the request's body and its request line, then
// closes it. A server that does not answer waits until the client closes.
class Server {
 public:
  Server(const Issued& identity, X509* client_ca, bool answer = true) : answer_(answer) {
    ensure_winsock();
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), identity.certificate.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), identity.key.get());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), client_ca);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    static const unsigned char kId[] = "card-test";
    SSL_CTX_set_session_id_context(ctx_.get(), kId, sizeof kId - 1);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    int length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    ::closesocket(listener_);  // ends the accept loop
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const SOCKET peer = ::accept(listener_, nullptr, nullptr);
      if (peer == INVALID_SOCKET) return;
      SslPtr ssl(SSL_new(ctx_.get()));
      SSL_set_fd(ssl.get(), static_cast<int>(peer));
      if (SSL_accept(ssl.get()) == 1) {
        std::string request;
        char buffer[4096];
        int n = 0;
        auto complete = [&request] {
          const std::size_t head = request.find("\r\n\r\n");
          if (head == std::string::npos) return false;
          const std::size_t length = request.find("Content-Length: ");
          const std::size_t body = length == std::string::npos ? 0 : std::stoul(request.substr(length + 16));
          return request.size() >= head + 4 + body;
        };
        while (!complete() && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
          request.append(buffer, static_cast<std::size_t>(n));
        }
        if (!answer_) {
          while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
          }
        } else {
          X509Ptr client(SSL_get1_peer_certificate(ssl.get()));
          const std::size_t head = request.find("\r\n\r\n");
          const std::size_t body = head == std::string::npos ? 0 : request.size() - head - 4;
          const std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + (client ? serial_number_of(client.get()) : "-") +
                                    " " + (SSL_session_reused(ssl.get()) == 1 ? "resumed" : "full") + " body=" +
                                    std::to_string(body) + " " + request.substr(0, request.find("\r\n"));
          SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
          SSL_shutdown(ssl.get());
        }
      }
      ::closesocket(peer);
    }
  }

  const bool answer_;
  SslCtxPtr ctx_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class CardKeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    uid_ = new std::string(fresh_uid("TSTW"));
    ca_ = new Issued(issue({{"CN", "Card Test CA"}}, nullptr, true, nullptr, nullptr));
    client_ = new Issued(
        issue({{"CN", "Card"}, {"serialNumber", *uid_}}, ca_, false, "clientAuth", nullptr, client_key()));
    client_context_ = import_with_key(*client_).release();
    setup_error_ = new std::string(!add_encoded(L"Root", ca_->certificate.get()) ? "cannot add the CA to Root"
                                   : !add_encoded(L"MY", client_->certificate.get()) ? "cannot add the client to MY"
                                   : client_context_ == nullptr ? "cannot import the client's key"
                                                                : "");
  }
  static void TearDownTestSuite() {
    remove_encoded(L"MY", client_->certificate.get());
    remove_encoded(L"Root", ca_->certificate.get());
    ContextPtr(client_context_).reset();
    delete client_;
    delete ca_;
    delete uid_;
    delete setup_error_;
  }

  // The index of the client's certificate in `store`, or none.
  static std::optional<std::size_t> find_client(const CardKeyStore& store) {
    for (std::size_t i = 0; i < store.certificates().size(); ++i) {
      if (serial_number_of(store.certificates()[i]) == *uid_) return i;
    }
    return std::nullopt;
  }

  static std::string* uid_;
  static Issued* ca_;
  static Issued* client_;
  static const CERT_CONTEXT* client_context_;  // with its key, in memory
  static std::string* setup_error_;  // empty when the stores hold the test's certificates
};

std::string* CardKeyStoreTest::uid_ = nullptr;
Issued* CardKeyStoreTest::ca_ = nullptr;
Issued* CardKeyStoreTest::client_ = nullptr;
const CERT_CONTEXT* CardKeyStoreTest::client_context_ = nullptr;
std::string* CardKeyStoreTest::setup_error_ = nullptr;

TEST_F(CardKeyStoreTest, ListsTheCertificatesOfTheUsersStore) {
  ASSERT_EQ(*setup_error_, "");
  auto store = CardKeyStore::open("");
  ASSERT_TRUE(store.has_value()) << store.error();
  const auto index = find_client(**store);
  ASSERT_TRUE(index.has_value());
  EXPECT_TRUE(der((*store)->certificates()[*index]) == der(client_->certificate.get()));
}

TEST_F(CardKeyStoreTest, ACertificateWithoutAKeyIsNoKey) {
  ASSERT_EQ(*setup_error_, "");
  const Issued keyless = issue({{"CN", "Keyless"}, {"serialNumber", *uid_ + "K"}}, ca_, false, "clientAuth", nullptr);
  ASSERT_TRUE(add_encoded(L"MY", keyless.certificate.get()));
  auto store = CardKeyStore::open("");
  ASSERT_TRUE(store.has_value()) << store.error();
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < (*store)->certificates().size(); ++i) {
    if (serial_number_of((*store)->certificates()[i]) == *uid_ + "K") index = i;
  }
  ASSERT_TRUE(index.has_value());
  auto key = (*store)->unlock(*index, kPin);
  remove_encoded(L"MY", keyless.certificate.get());
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().kind, CardKeyError::Kind::kNoKey);
  EXPECT_FALSE(key.error().text.empty());
}

using TlsClientTest = CardKeyStoreTest;

TEST_F(TlsClientTest, ExchangesWithTheStoresCertificate) {
  ASSERT_EQ(*setup_error_, "");
  const Issued server_identity = issue({{"CN", "localhost"}}, ca_, false, "serverAuth", "DNS:localhost");
  Server server(server_identity, ca_->certificate.get());
  bool handshake_failed = false;
  auto client = TlsClient::create({client_context_, &handshake_failed});
  ASSERT_TRUE(client.has_value()) << client.error().text;
  // The second request is longer than one TLS record.
  const std::string body(100000, 'x');
  const std::string requests[] = {
      "GET /api/v3/sdc/token HTTP/1.0\r\nHost: localhost\r\n\r\n",
      "POST /api/v3/invoices HTTP/1.0\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + body,
  };
  const std::string ends[] = {" body=0 GET /api/v3/sdc/token HTTP/1.0", " body=100000 POST /api/v3/invoices HTTP/1.0"};
  for (int i = 0; i < 2; ++i) {
    auto reply = (*client)->exchange("localhost", server.port(), requests[i], 10s);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_TRUE(reply->starts_with("HTTP/1.0 200 OK\r\n\r\n" + *uid_ + " ")) << *reply;
    EXPECT_TRUE(reply->ends_with(ends[i])) << *reply;
  }
  EXPECT_FALSE(handshake_failed);
}

// A server that never answers: the reading ends at the receive time-out,
// with what came so far (nothing).
TEST_F(TlsClientTest, AStalledReplyEndsAtTheReceiveTimeOut) {
  ASSERT_EQ(*setup_error_, "");
  const Issued server_identity = issue({{"CN", "localhost"}}, ca_, false, "serverAuth", "DNS:localhost");
  Server server(server_identity, ca_->certificate.get(), false);
  auto client = TlsClient::create({client_context_, nullptr});
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto reply = (*client)->exchange("localhost", server.port(), "GET / HTTP/1.0\r\n\r\n", 300ms);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(*reply, "");
}

// A repeat exchange of the same client resumes the session: the key signs
// nothing for it.
TEST_F(TlsClientTest, ARepeatExchangeResumesTheSession) {
  ASSERT_EQ(*setup_error_, "");
  const Issued server_identity = issue({{"CN", "localhost"}}, ca_, false, "serverAuth", "DNS:localhost");
  Server server(server_identity, ca_->certificate.get());
  auto client = TlsClient::create({client_context_, nullptr});
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto first = (*client)->exchange("localhost", server.port(), "GET / HTTP/1.0\r\n\r\n", 10s);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_NE(first->find(" full "), std::string::npos) << *first;
  EXPECT_FALSE((*client)->last_resumed());
  auto second = (*client)->exchange("localhost", server.port(), "GET / HTTP/1.0\r\n\r\n", 10s);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_NE(second->find(" resumed "), std::string::npos) << *second;
  EXPECT_TRUE((*client)->last_resumed());
}

// Servers the client must refuse, and one that refuses the client: each a
// failed handshake.
TEST_F(TlsClientTest, RefusesAServerItCannotTrustOrThatRefusesTheCertificate) {
  ASSERT_EQ(*setup_error_, "");
  const Issued other_ca = issue({{"CN", "Other CA"}}, nullptr, true, nullptr, nullptr);
  struct Case {
    const char* what;
    Issued server;
    X509* client_ca;
    const char* text;
  };
  Case cases[] = {
      {"a name the certificate does not hold",
       issue({{"CN", "elsewhere.test"}}, ca_, false, "serverAuth", "DNS:elsewhere.test"), ca_->certificate.get(),
       "certificate verify failed"},
      {"an issuer the user does not trust",
       issue({{"CN", "localhost"}}, &other_ca, false, "serverAuth", "DNS:localhost"), ca_->certificate.get(),
       "certificate verify failed"},
      {"a server that wants another issuer's client",
       issue({{"CN", "localhost"}}, ca_, false, "serverAuth", "DNS:localhost"), other_ca.certificate.get(), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.server, c.client_ca);
    auto client = TlsClient::create({client_context_, nullptr});
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto reply = (*client)->exchange("localhost", server.port(), "GET / HTTP/1.0\r\n\r\n", 10s);
    ASSERT_FALSE(reply.has_value()) << *reply;
    EXPECT_EQ(reply.error().kind, TlsExchangeError::Kind::kHandshake) << reply.error().text;
    EXPECT_NE(reply.error().text.find(c.text), std::string::npos) << reply.error().text;
  }
}

}  // namespace
}  // namespace vesk::platform
