// The card's certificate and key in a private SoftHSM token, TLS against
// `openssl s_server` (an independent peer) and a small TLS server of this
// test (for replies s_server cannot give), all on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lpfr/temp_dir_test_util.h"
#include "platform/files/unique_fd.h"
#include "token/card_https.h"

extern char** environ;

namespace vesk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kUid = "TSTC0001";
constexpr const char* kPin = "1234";

// The command goes through the shell, which provides "command -v" and the redirection, so paths in
// it have to be quoted. True only for exit status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool have_tools() {
  return fs::exists(kSoftHsm) && run("command -v softhsm2-util") && run("command -v pkcs11-tool") &&
         run("command -v openssl");
}

// An environment variable set for the life of the object, then restored.
class ScopedEnv {
 public:
  // Keeps the pointer `name` and no copy, so the string must outlive the object; the callers here
  // pass literals. Without a value the variable is unset for that time.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before the change, because setenv and unsetenv may invalidate the string that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Binding to port 0 makes the system pick an unused port, which getsockname reads back. The socket
// is closed on return, so a server can then bind the port, or a test can use it as one where
// nothing listens.
std::uint16_t free_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Makes a real connection and drops it at once. That suits s_server, which goes on accepting, but
// it would use up the single accept of TinyTlsServer.
bool port_open(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// `openssl s_server` started by PID and stopped by that PID.
class SServer {
 public:
  SServer(const fs::path& log, std::vector<std::string> args) : port_(free_port()) {
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-quiet"};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of `argv`, which therefore must stay unchanged until
    // the spawn; the null marks the end of the array.
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child carries these out in order: descriptor 1 must be the log before 2 becomes a copy
    // of it. Opening truncates the log, so servers given the same path leave only the latest one's
    // output.
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    // posix_spawnp returns an error number and leaves the pid unspecified on failure; -1 records
    // that there is no child to wait for or to stop.
    if (posix_spawnp(&pid_, "openssl", &files, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && !port_open(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SServer() {
    // Without this test, kill with pid -1 would signal every process the user may signal. waitpid
    // collects the child, so no zombie stays behind.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  bool started() const { return pid_ > 0 && port_open(port_); }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// One connection: requires a client certificate of `ca`, reads the request
// head (and a body of its Content-Length), answers `reply` and then closes,
// or, when `stall`, waits for the client to give up.
class TinyTlsServer {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns, without polling. The thread comes last because serve() uses the context, the listener
  // and the reply.
  TinyTlsServer(const fs::path& cert, const fs::path& key, const fs::path& ca, std::string reply, bool stall)
      : reply_(std::move(reply)), stall_(stall) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
    // SSL_VERIFY_PEER alone only asks for a certificate; the second flag makes the handshake fail
    // for a client that sends none.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listener_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_.get(), 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listener down wakes an accept that no client came to, so the join does not wait
  // for one. The thread must have ended before the context it uses is freed.
  ~TinyTlsServer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  // Valid after the client's call returned.
  const std::string& request() const { return request_; }
  const std::string& client_subject() const { return client_subject_; }

 private:
  void serve() {
    UniqueFd conn(::accept(listener_.get(), nullptr, nullptr));
    if (!conn) return;
    SSL* ssl = SSL_new(ctx_);
    // SSL_set_fd does not take over the descriptor: `conn` closes it when the function returns,
    // after SSL_free.
    SSL_set_fd(ssl, conn.get());
    if (SSL_accept(ssl) == 1) {
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char name[512];
        X509_NAME_oneline(X509_get_subject_name(peer), name, sizeof name);
        client_subject_ = name;
        X509_free(peer);
      }
      char buffer[4096];
      std::size_t n = 0;
      // One read may bring only part of the request, so each round looks at everything received so
      // far. With the body "{}" the loop ends once end + 4 + 2 bytes are there: head, blank line
      // and body.
      while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
        request_.append(buffer, n);
        const std::size_t end = request_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        // The match must lie before the end of the head, so the same words in a body do not count.
        // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits.
        if (auto at = request_.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(request_.substr(at + 16));
        }
        if (request_.size() >= end + 4 + length) break;
      }
      SSL_write_ex(ssl, reply_.data(), reply_.size(), &n);
      // A stalling server neither closes nor sends more: it reads until the client goes away, so
      // the client's time-out has to end the exchange.
      if (stall_) {
        while (SSL_read_ex(ssl, buffer, sizeof buffer, &n) == 1) {
        }
      } else {
        // Sends close_notify, so the client sees an orderly end of the reply; OpenSSL 3 reports a
        // connection closed without it as an error.
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  SSL_CTX* ctx_ = nullptr;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string reply_;
  bool stall_;
  std::string request_;
  std::string client_subject_;
  std::thread thread_;
};

// The token and certificates are made once and shared by all tests of the suite. The request code
// keeps one card identity per process, so a test may start with the store and key an earlier one
// left open; a new server, another uid or another PIN is what brings about a fresh handshake or
// unlocking.
class CardHttpsToken : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // `dir_` stays null without the tools, and SetUp takes that as the sign to skip.
    if (!have_tools()) return;
    dir_ = new testing::TempDir();
    const fs::path d = dir_->path();
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    fs::create_directories(d / "tokens");
    {
      std::ofstream conf(d / "softhsm2.conf");
      conf << "directories.tokendir = " << (d / "tokens").string() << "\nobjectstore.backend = file\n"
           << "log.level = ERROR\n";
    }
    // Set in this process, it reaches both the command line tools and the module loaded for the
    // requests, so both work on the private token directory.
    softhsm_conf_ = new ScopedEnv("SOFTHSM2_CONF", (d / "softhsm2.conf").string());
    // The test CA is the whole "system" trust store of this process.
    cert_file_ = new ScopedEnv("SSL_CERT_FILE", (d / "ca.pem").string());
    cert_dir_ = new ScopedEnv("SSL_CERT_DIR", std::nullopt);
    // Each temporary stream is closed at the end of its statement, before openssl reads the file.
    // The name-only variant lacks the IP address, so its certificate holds for "localhost" but not
    // for 127.0.0.1.
    std::ofstream(d / "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n";
    std::ofstream(d / "name-only.ext") << "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n";
    std::ofstream(d / "card.ext") << "extendedKeyUsage=clientAuth\n";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    // Order matters: a CA comes before what it signs, and the token is initialised before objects
    // are written into it. The three server certificates come from one request, so server.key fits
    // each of them. The card's key and certificate are stored under the same id 01, which pairs
    // them.
    const std::string steps[] = {
        // Two CAs: the trusted one issues the card's and the server's
        // certificates; the other one is unknown to both sides.
        "openssl req -x509" + ec + " -keyout " + q(d / "ca.key") + " -out " + q(d / "ca.pem") +
            " -subj /CN=TestCA -days 2",
        "openssl req -x509" + ec + " -keyout " + q(d / "other-ca.key") + " -out " + q(d / "other-ca.pem") +
            " -subj /CN=OtherCA -days 2",
        "openssl req" + ec + " -keyout " + q(d / "server.key") + " -out " + q(d / "server.csr") + " -subj /CN=localhost",
        "openssl x509 -req -in " + q(d / "server.csr") + " -CA " + q(d / "ca.pem") + " -CAkey " + q(d / "ca.key") +
            " -CAcreateserial -days 2 -extfile " + q(d / "server.ext") + " -out " + q(d / "server.pem"),
        "openssl x509 -req -in " + q(d / "server.csr") + " -CA " + q(d / "ca.pem") + " -CAkey " + q(d / "ca.key") +
            " -CAcreateserial -days 2 -extfile " + q(d / "name-only.ext") + " -out " + q(d / "name-only.pem"),
        "openssl x509 -req -in " + q(d / "server.csr") + " -CA " + q(d / "other-ca.pem") + " -CAkey " +
            q(d / "other-ca.key") + " -CAcreateserial -days 2 -extfile " + q(d / "server.ext") + " -out " +
            q(d / "untrusted.pem"),
        // The card: an RSA key like a real card's, serialNumber = the uid.
        "openssl req -newkey rsa:2048 -nodes -keyout " + q(d / "card.key") + " -out " + q(d / "card.csr") +
            " -subj /CN=card/serialNumber=" + kUid,
        "openssl x509 -req -in " + q(d / "card.csr") + " -CA " + q(d / "ca.pem") + " -CAkey " + q(d / "ca.key") +
            " -CAcreateserial -days 2 -extfile " + q(d / "card.ext") + " -out " + q(d / "card.pem"),
        "openssl x509 -in " + q(d / "card.pem") + " -outform DER -out " + q(d / "card.der"),
        "openssl pkcs8 -topk8 -nocrypt -in " + q(d / "card.key") + " -outform DER -out " + q(d / "card.p8"),
        "softhsm2-util --init-token --free --label TestCard --so-pin 12345678 --pin " + std::string(kPin),
        std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label TestCard --login --pin " + kPin +
            " --write-object " + q(d / "card.p8") + " --type privkey --id 01 --label card",
        std::string("pkcs11-tool --module ") + kSoftHsm + " --token-label TestCard --login --pin " + kPin +
            " --write-object " + q(d / "card.der") + " --type cert --id 01 --label card",
    };
    for (const std::string& step : steps) {
      if (!run(step)) {
        // Kept rather than reported here, so that SetUp can fail each test with the command that
        // broke. The remaining steps build on earlier ones and are not run.
        setup_error_ = new std::string("failed: " + step);
        return;
      }
    }
  }

  // The environment is put back before the directory its values point into is removed. delete
  // accepts null, so this also works after a skipped or half-done set-up.
  static void TearDownTestSuite() {
    delete cert_dir_;
    delete cert_file_;
    delete softhsm_conf_;
    delete dir_;
    delete setup_error_;
    // SetUp judges the state by these pointers, and the suite can be set up again in the same
    // process, as with --gtest_repeat.
    cert_dir_ = cert_file_ = softhsm_conf_ = nullptr;
    dir_ = nullptr;
    setup_error_ = nullptr;
  }

  void SetUp() override {
    if (dir_ == nullptr) GTEST_SKIP() << "softhsm2, opensc (pkcs11-tool) or openssl is not installed";
    // The message is evaluated only when the assertion fails, so the null pointer of a good set-up
    // is not dereferenced.
    ASSERT_EQ(setup_error_, nullptr) << *setup_error_;
  }

  static fs::path path(const char* name) { return dir_->path() / name; }

  static CardHttpsOptions options() {
    CardHttpsOptions o;
    o.module = kSoftHsm;
    o.receive_timeout = std::chrono::milliseconds(300);
    return o;
  }

  std::unique_ptr<SServer> s_server(std::vector<std::string> args) {
    auto server = std::make_unique<SServer>(path("s_server.log"), std::move(args));
    EXPECT_TRUE(server->started()) << "openssl s_server did not start";
    return server;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline ScopedEnv* softhsm_conf_ = nullptr;
  static inline ScopedEnv* cert_file_ = nullptr;
  static inline ScopedEnv* cert_dir_ = nullptr;
  static inline std::string* setup_error_ = nullptr;
};

// With -www the server answers with a page that prints the client certificate it received, so the
// uid in it shows that the card's certificate was used. "-Verify 1" demands a certificate, and
// -verify_return_error makes a failed check end the handshake.
TEST_F(CardHttpsToken, ServerSeesTheCardsCertificate) {
  auto server = s_server({"-verify_return_error", "-Verify", "1", "-CAfile", path("ca.pem"), "-cert", path("server.pem"), "-key",
                          path("server.key"), "-www"});
  // "localhost" may resolve to ::1 first, where nothing listens: the next
  // address is tried. The name is sent as SNI and checked.
  const std::string url = "https://localhost:" + std::to_string(server->port()) + "/ignored/path";
  auto reply = https_request_with_card_certificate(options(), url, kUid, kPin, "GET", "/", {}, "");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->body.find("Client certificate"), std::string::npos) << reply->body;
  EXPECT_NE(reply->body.find(std::string("serialNumber=") + kUid), std::string::npos) << reply->body;
}

TEST_F(CardHttpsToken, LaterRequestsResumeTheSessionUntilAnotherCardComes) {
  auto server = s_server({"-verify_return_error", "-Verify", "1", "-CAfile", path("ca.pem"), "-cert", path("server.pem"), "-key",
                          path("server.key"), "-www"});
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port());
  // The status page names the session "New" or "Reused": a resumed one
  // asked nothing of the card's key.
  auto session_of = [&](const std::string& uid) {
    auto reply = https_request_with_card_certificate(options(), url, uid, kPin, "GET", "/", {}, "");
    if (!reply) return "error: " + reply.error();
    if (reply->body.find("Reused, TLSv") != std::string::npos) return std::string("reused");
    if (reply->body.find("New, TLSv") != std::string::npos) return std::string("new");
    return "unknown: " + reply->body;
  };
  // New even if an earlier test left a session behind: this s_server is a fresh process with its
  // own ticket keys and cannot resume it.
  EXPECT_EQ(session_of(kUid), "new");
  EXPECT_EQ(session_of(kUid), "reused");
  EXPECT_EQ(session_of(kUid), "reused");
  // Another card: its certificate is looked for anew (here it is missing),
  // and the first card's session is not offered for it.
  EXPECT_EQ(session_of("TSTC0002").substr(0, 7), "error: ");
  // The request for TSTC0002 closed the whole kept identity, key and TLS client included, so the
  // first card has to be unlocked and to sign again.
  EXPECT_EQ(session_of(kUid), "new");
}

TEST_F(CardHttpsToken, FindsTheTokenThroughTheDefaultModule) {
  ScopedEnv module("LUMIVANE_VESK_PKCS11_MODULE", std::nullopt);
  EXPECT_EQ(default_card_https_options().module, "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so");
  EXPECT_EQ(default_card_https_options().receive_timeout, std::chrono::seconds(60));
  auto server = s_server({"-verify_return_error", "-Verify", "1", "-CAfile", path("ca.pem"), "-cert", path("server.pem"), "-key",
                          path("server.key"), "-www"});
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port());
  auto reply = https_request_with_card_certificate(url, kUid, kPin, "GET", "/", {}, "");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NE(reply->body.find(std::string("serialNumber=") + kUid), std::string::npos) << reply->body;

  // Two guards on one variable work because they are destroyed in reverse order: this one restores
  // the unset state, then the first restores what was there before the test.
  ScopedEnv direct("LUMIVANE_VESK_PKCS11_MODULE", std::string("/nonexistent/module.so"));
  // The environment is read at each call without options, so the new path counts at once. It
  // differs from the kept module, so the open store is closed and the load failure shows.
  auto missing = https_request_with_card_certificate(url, kUid, kPin, "GET", "/", {}, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("cannot load the PKCS#11 module /nonexistent/module.so")) << missing.error();
}

TEST_F(CardHttpsToken, CardSideFailures) {
  auto server = s_server({"-verify_return_error", "-Verify", "1", "-CAfile", path("ca.pem"), "-cert", path("server.pem"), "-key",
                          path("server.key"), "-www"});
  const std::string url = "https://127.0.0.1:" + std::to_string(server->port());
  // A key left unlocked by an earlier request does not answer for this one: a PIN other than the
  // kept one drops the key, so 9999 really goes to the token.
  auto wrong_pin = https_request_with_card_certificate(options(), url, kUid, "9999", "GET", "/", {}, "");
  ASSERT_FALSE(wrong_pin);
  EXPECT_EQ(wrong_pin.error(), "the card's key refused the PIN (0xa0)");  // CKR_PIN_INCORRECT

  auto other_uid = https_request_with_card_certificate(options(), url, "TSTC0002", kPin, "GET", "/", {}, "");
  ASSERT_FALSE(other_uid);
  EXPECT_EQ(other_uid.error(), "the card's certificate is not in the PKCS#11 module " + options().module +
                                  " yet (the module reads it when the card is inserted)");

  // The right PIN still works: the refused one was not retried into a lock.
  EXPECT_TRUE(https_request_with_card_certificate(options(), url, kUid, kPin, "GET", "/", {}, ""));
}

TEST_F(CardHttpsToken, ServerSideFailures) {
  const std::string prefix = "TLS with the card's certificate failed: ";
  // In TLS 1.3 the client finishes its side before the server has judged its certificate, so the
  // refusal arrives at the first read, yet it must give the same text as the TLS 1.2 one. The
  // unknown CA case connects to "localhost", which the certificate names, so only the issuer is
  // wrong; in the last case the issuer is known and only the address does not match.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* host;
    std::string want_start;
  } cases[] = {
      {"server refuses the card (TLS 1.3: at the first read)",
       {"-verify_return_error", "-Verify", "1", "-CAfile", path("other-ca.pem"), "-cert", path("server.pem"), "-key", path("server.key"),
        "-www"},
       "127.0.0.1",
       prefix + "error:0A000418:SSL routines::tlsv1 alert unknown ca"},
      {"server refuses the card (TLS 1.2: in the handshake)",
       {"-tls1_2", "-verify_return_error", "-Verify", "1", "-CAfile", path("other-ca.pem"), "-cert", path("server.pem"), "-key",
        path("server.key"), "-www"},
       "127.0.0.1",
       prefix + "error:0A000418:SSL routines::tlsv1 alert unknown ca"},
      {"server certificate from an unknown CA",
       {"-verify_return_error", "-Verify", "1", "-CAfile", path("ca.pem"), "-cert", path("untrusted.pem"), "-key", path("server.key"), "-www"},
       "localhost",
       prefix + "certificate verify failed: "},
      {"server certificate for another name",
       {"-verify_return_error", "-Verify", "1", "-CAfile", path("ca.pem"), "-cert", path("name-only.pem"), "-key", path("server.key"),
        "-www"},
       "127.0.0.1",
       prefix + "certificate verify failed: "},
  };
  for (const Case& c : cases) {
    auto server = s_server(c.args);
    const std::string url = std::string("https://") + c.host + ":" + std::to_string(server->port()) + "/";
    auto reply = https_request_with_card_certificate(options(), url, kUid, kPin, "GET", "/", {}, "");
    ASSERT_FALSE(reply) << c.what;
    EXPECT_TRUE(reply.error().starts_with(c.want_start)) << c.what << ": " << reply.error();
  }

  // Nothing listens: the system's text.
  auto refused = https_request_with_card_certificate(options(), "https://127.0.0.1:" + std::to_string(free_port()),
                                                     kUid, kPin, "GET", "/", {}, "");
  ASSERT_FALSE(refused);
  // No TLS had begun, so the text comes without the prefix of the handshake failures.
  EXPECT_EQ(refused.error(), "Connection refused");
}

TEST_F(CardHttpsToken, SendsTheRequestAndDecodesAChunkedReply) {
  // The chunks carry 4 and 3 bytes, {"a" and :1}, which join to {"a":1}; the extension ";x=y" is
  // cut off before the size is read.
  TinyTlsServer server(path("server.pem"), path("server.key"), path("ca.pem"),
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: Chunked\r\n"
                       "RequestId: r-1\r\n\r\n4\r\n{\"a\"\r\n3;x=y\r\n:1}\r\n0\r\n\r\n",
                       false);
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/vsdc/";
  auto reply = https_request_with_card_certificate(options(), url, kUid, kPin, "POST", "/api/v3/invoices?x=1",
                                                   {{"Accept", "application/json"}, {"RequestId", "r-1"}}, "{}");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"a\":1}");
  // Decoding leaves the transfer-encoding header in place, with its value as sent; only names are
  // lower-cased.
  EXPECT_EQ(reply->headers, (HeaderList{{"content-type", "application/json"},
                                        {"transfer-encoding", "Chunked"},
                                        {"requestid", "r-1"}}));
  EXPECT_EQ(server.request(),
            "POST /api/v3/invoices?x=1 HTTP/1.0\r\nHost: localhost\r\nAccept: application/json\r\n"
            "RequestId: r-1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_NE(server.client_subject().find(std::string("serialNumber=") + kUid), std::string::npos)
      << server.client_subject();
}

TEST_F(CardHttpsToken, AStalledReplyEndsAtTheReceiveTimeOut) {
  TinyTlsServer server(path("server.pem"), path("server.key"), path("ca.pem"),
                       "HTTP/1.1 503 Busy\r\nContent-Type: text/plain\r\n\r\npartial", true);
  auto reply = https_request_with_card_certificate(options(), "https://127.0.0.1:" + std::to_string(server.port()),
                                                   kUid, kPin, "GET", "/api/v3/sdc/token", {}, "");
  // With no length, no chunks and no close, only the 300 ms time-out ends this reply. Since the
  // head had arrived in full, what was received counts as the result and not as an error.
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, "partial");
}

}  // namespace
}  // namespace vesk
