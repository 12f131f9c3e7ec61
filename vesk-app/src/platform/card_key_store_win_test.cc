// The card's certificate as Windows presents it, with a software key: a
// certificate of a test CA imported into the user's "MY" store, the CA into
// the user's trusted roots, and TLS against a loopback server of this test
// (OpenSSL) that requires a client certificate of that CA.
#include "platform/card_key_store.h"

#include <gtest/gtest.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
// wincrypt's names of encodings, which hide OpenSSL's types of the same names.
#undef X509_NAME
#undef X509_EXTENSIONS

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/openssl_handles.h"
#include "platform/socket_handle.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<&SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<&SSL_free>>;

// Not used to open any key: the one unlock() call in these tests fails while looking for the key,
// before the PIN is set.
constexpr const char* kPin = "1234";

std::string der(X509* certificate) {
  unsigned char* bytes = nullptr;
  const int n = i2d_X509(certificate, &bytes);
  std::string out(reinterpret_cast<char*>(bytes), n > 0 ? static_cast<std::size_t>(n) : 0);
  OPENSSL_free(bytes);
  return out;
}

std::string serial_number_of(X509* certificate) {
  X509_NAME* subject = X509_get_subject_name(certificate);
  const int at = X509_NAME_get_index_by_NID(subject, NID_serialNumber, -1);
  if (at < 0) return "";
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

struct Issued {
  EvpPkeyPtr key;
  X509Ptr certificate;
};

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// A certificate for `subject` (name, value pairs) signed by `issuer`, or
// self-signed when none is given.
Issued issue(const std::vector<std::pair<std::string, std::string>>& subject, const Issued* issuer, bool ca,
             const char* usage, const char* dns_name) {
  static std::atomic<long> serial{static_cast<long>(::GetTickCount64() & 0xFFFFFF)};
  Issued out{EvpPkeyPtr(EVP_RSA_gen(2048)), X509Ptr(X509_new())};
  X509* c = out.certificate.get();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(c);
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  X509* issuer_certificate = issuer != nullptr ? issuer->certificate.get() : c;
  X509_set_issuer_name(c, X509_get_subject_name(issuer_certificate));
  X509_set_pubkey(c, out.key.get());
  add_extension(c, issuer_certificate, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(c, issuer_certificate, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  if (usage != nullptr) add_extension(c, issuer_certificate, NID_ext_key_usage, usage);
  if (dns_name != nullptr) add_extension(c, issuer_certificate, NID_subject_alt_name, dns_name);
  X509_sign(c, issuer != nullptr ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

HCERTSTORE open_user_store(const wchar_t* name) {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

// The client certificate and its key into "MY" (as the system puts a card's
// there), through a PKCS#12 file; the key marked for the CNG key storage.
// The error says which step failed.
std::string import_client(const Issued& client) {
  char password[] = "card";
  char name[] = "test card";
  // The classic algorithms, which every reader of PKCS#12 takes.
  std::unique_ptr<PKCS12, OpenSslDeleter<&PKCS12_free>> p12(
      PKCS12_create(password, name, client.key.get(), client.certificate.get(), nullptr,
                    NID_pbe_WithSHA1And3_Key_TripleDES_CBC, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, 1, 0));
  if (!p12) return "PKCS12_create failed";
  unsigned char* bytes = nullptr;
  const int n = i2d_PKCS12(p12.get(), &bytes);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(n), bytes};
  HCERTSTORE imported = ::PFXImportCertStore(&blob, L"card", CRYPT_USER_KEYSET | CRYPT_EXPORTABLE);
  const DWORD import_error = ::GetLastError();
  OPENSSL_free(bytes);
  if (imported == nullptr) return "PFXImportCertStore failed: " + std::to_string(import_error);
  HCERTSTORE my = open_user_store(L"MY");
  bool added = false;
  const CERT_CONTEXT* context = nullptr;
  while ((context = ::CertEnumCertificatesInStore(imported, context)) != nullptr) {
    added = ::CertAddCertificateContextToStore(my, context, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) || added;
  }
  ::CertCloseStore(my, 0);
  ::CertCloseStore(imported, 0);
  return added ? "" : "CertAddCertificateContextToStore added nothing";
}

bool add_encoded(const wchar_t* store_name, X509* certificate) {
  HCERTSTORE store = open_user_store(store_name);
  if (store == nullptr) return false;
  const std::string bytes = der(certificate);
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                                        reinterpret_cast<const BYTE*>(bytes.data()),
                                                        static_cast<DWORD>(bytes.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  ::CertCloseStore(store, 0);
  return added != FALSE;
}

void remove_encoded(const wchar_t* store_name, X509* certificate) {
  HCERTSTORE store = open_user_store(store_name);
  if (store == nullptr) return;
  const std::string bytes = der(certificate);
  // One at a time, the enumeration started again after each: wine's does
  // not end when a certificate is deleted under it.
  for (;;) {
    const CERT_CONTEXT* context = nullptr;
    while ((context = ::CertEnumCertificatesInStore(store, context)) != nullptr) {
      if (context->cbCertEncoded == bytes.size() &&
          std::memcmp(context->pbCertEncoded, bytes.data(), bytes.size()) == 0) {
        break;
      }
    }
    if (context == nullptr) break;
    ::CertDeleteCertificateFromStore(context);  // frees `context`
  }
  ::CertCloseStore(store, 0);
}

// A TLS server on 127.0.0.1 that requires a client certificate of
// `client_ca` and answers each connection with an HTTP/1.0 reply naming
// the serialNumber of the client's certificate and whether the session
// was resumed, then closes it.
class Server {
 public:
  Server(const Issued& identity, X509* client_ca) {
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
        while (request.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl.get(), buffer, sizeof buffer)) > 0) {
          request.append(buffer, static_cast<std::size_t>(n));
        }
        X509Ptr client(SSL_get1_peer_certificate(ssl.get()));
        const std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + (client ? serial_number_of(client.get()) : "-") + " " +
                                  (SSL_session_reused(ssl.get()) == 1 ? "resumed" : "full") + " " +
                                  request.substr(0, request.find("\r\n"));
        SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl.get());
      }
      ::closesocket(peer);
    }
  }

  SslCtxPtr ctx_;
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

class CardKeyStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A uid of this run: the prefix's store outlives the test.
    uid_ = new std::string("TSTW" + std::to_string(::GetCurrentProcessId() % 10000));
    ca_ = new Issued(issue({{"CN", "Card Test CA"}}, nullptr, true, nullptr, nullptr));
    client_ = new Issued(issue({{"CN", "Card"}, {"serialNumber", *uid_}}, ca_, false, "clientAuth", nullptr));
    setup_error_ = new std::string(add_encoded(L"Root", ca_->certificate.get()) ? import_client(*client_)
                                                                                 : "cannot add the CA to Root");
  }
  static void TearDownTestSuite() {
    remove_encoded(L"MY", client_->certificate.get());
    remove_encoded(L"Root", ca_->certificate.get());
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
  static std::string* setup_error_;  // empty when the stores hold the test's certificates
};

std::string* CardKeyStoreTest::uid_ = nullptr;
Issued* CardKeyStoreTest::ca_ = nullptr;
Issued* CardKeyStoreTest::client_ = nullptr;
std::string* CardKeyStoreTest::setup_error_ = nullptr;

// The store's own context of the client's certificate, as the system hands
// it to Schannel.
struct ContextFree {
  void operator()(const CERT_CONTEXT* context) const { ::CertFreeCertificateContext(context); }
};
using ContextPtr = std::unique_ptr<const CERT_CONTEXT, ContextFree>;

ContextPtr store_context(X509* certificate) {
  HCERTSTORE my = open_user_store(L"MY");
  const std::string bytes = der(certificate);
  const CERT_CONTEXT* context = nullptr;
  while ((context = ::CertEnumCertificatesInStore(my, context)) != nullptr) {
    if (context->cbCertEncoded == bytes.size() && std::memcmp(context->pbCertEncoded, bytes.data(), bytes.size()) == 0) {
      break;
    }
  }
  ::CertCloseStore(my, 0);
  return ContextPtr(context);
}

TEST_F(CardKeyStoreTest, ListsTheCertificatesOfTheUsersStore) {
  ASSERT_EQ(*setup_error_, "");
  auto store = CardKeyStore::open("");
  ASSERT_TRUE(store.has_value()) << store.error();
  const auto index = find_client(**store);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(der((*store)->certificates()[*index]), der(client_->certificate.get()));
}

TEST_F(CardKeyStoreTest, ACertificateWithoutAKeyIsNoKey) {
  ASSERT_EQ(*setup_error_, "");
  // The added "K" keeps this certificate apart from the suite's client, which find_client()
  // matches by the exact serialNumber.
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
  // Done before the result is checked, since a failed ASSERT below would leave the test at once
  // and the certificate in the user's store.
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
  ContextPtr context = store_context(client_->certificate.get());
  ASSERT_TRUE(context);
  bool handshake_failed = false;
  auto client = TlsClient::create({context.get(), &handshake_failed});
  ASSERT_TRUE(client.has_value()) << client.error().text;
  const std::string request = "GET /api/v3/sdc/token HTTP/1.0\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    auto reply = (*client)->exchange("localhost", server.port(), request, 10s);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_TRUE(reply->starts_with("HTTP/1.0 200 OK\r\n\r\n" + *uid_ + " ")) << *reply;
    EXPECT_TRUE(reply->ends_with(" GET /api/v3/sdc/token HTTP/1.0")) << *reply;
  }
  EXPECT_FALSE(handshake_failed);
}

// A repeat exchange of the same client resumes the session: the key signs
// nothing for it.
TEST_F(TlsClientTest, ARepeatExchangeResumesTheSession) {
  ASSERT_EQ(*setup_error_, "");
  const Issued server_identity = issue({{"CN", "localhost"}}, ca_, false, "serverAuth", "DNS:localhost");
  Server server(server_identity, ca_->certificate.get());
  ContextPtr context = store_context(client_->certificate.get());
  ASSERT_TRUE(context);
  auto client = TlsClient::create({context.get(), nullptr});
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
  ContextPtr context = store_context(client_->certificate.get());
  ASSERT_TRUE(context);
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Server server(c.server, c.client_ca);
    auto client = TlsClient::create({context.get(), nullptr});
    ASSERT_TRUE(client.has_value()) << client.error().text;
    auto reply = (*client)->exchange("localhost", server.port(), "GET / HTTP/1.0\r\n\r\n", 10s);
    ASSERT_FALSE(reply.has_value()) << *reply;
    EXPECT_EQ(reply.error().kind, TlsExchangeError::Kind::kHandshake) << reply.error().text;
    EXPECT_NE(reply.error().text.find(c.text), std::string::npos) << reply.error().text;
  }
}

}  // namespace
}  // namespace vesk::platform
