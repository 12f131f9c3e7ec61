// Fixtures for the self-update tests, made with the real tools at test time:
// minisign keys and signatures, a test CA with a server certificate for
// 127.0.0.1, and a small HTTPS file server on loopback.
#ifndef VESK_UPDATE_UPDATE_TEST_UTIL_H_
#define VESK_UPDATE_UPDATE_TEST_UTIL_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "lpfr/temp_dir_test_util.h"

extern char** environ;

namespace vesk::testing {

inline void run_or_die(const std::string& command) {
  if (std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) != 0) {
    std::fprintf(stderr, "fixture command failed: %s\n", command.c_str());
    std::abort();
  }
}

inline std::string shell_quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// A minisign key pair without password in `dir`/`name`.{pub,key}.
class MinisignKey {
 public:
  MinisignKey(const std::filesystem::path& dir, const std::string& name)
      : pub_(dir / (name + ".pub")), key_(dir / (name + ".key")) {
    run_or_die("minisign -G -W -p " + shell_quoted(pub_) + " -s " + shell_quoted(key_));
  }
  // The base64 line the program builds in.
  std::string public_key() const {
    std::ifstream in(pub_);
    std::string line;
    std::getline(in, line);
    std::getline(in, line);
    return line;
  }
  // The signature file's text for `file`; prehashed unless `legacy`.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:1700000000\tfile:update") const {
    const auto sig = file.string() + ".minisig";
    run_or_die("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quoted(key_) + " -m " + shell_quoted(file) +
               " -x " + shell_quoted(sig) + " -t '" + trusted_comment + "'");
    return read_text(sig);
  }

 private:
  std::filesystem::path pub_;
  std::filesystem::path key_;
};

// A test CA (ca.pem) and a certificate for 127.0.0.1 and localhost signed by
// it (server.pem, server.key), in `dir`.
inline void make_test_ca(const std::filesystem::path& dir) {
  const std::string d = shell_quoted(dir);
  run_or_die("cd " + d +
             " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
             " -days 2 -subj '/CN=Vesk Update Test CA' -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign"
             " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
             " -subj /CN=localhost"
             " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nextendedKeyUsage=serverAuth\\n' > server.ext"
             " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
             " -extfile server.ext -out server.pem");
}

// Serves the files of `root` over HTTPS on 127.0.0.1 (a free port), plus
// "/redirect/NAME" answering 302 to "/NAME" ("/redirect/http://…" to that
// address): tools/https_file_server.py. Stopped by its PID.
class HttpsFileServer {
 public:
  HttpsFileServer(const std::filesystem::path& root, const std::filesystem::path& certs) {
    const auto port_file = certs / "port.txt";
    std::filesystem::remove(port_file);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, port_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string python = "/usr/bin/python3";
    std::string s = std::string(VESK_TOOLS_DIR) + "/https_file_server.py", r = root.string(),
                c = (certs / "server.pem").string(), k = (certs / "server.key").string();
    char* argv[] = {python.data(), s.data(), r.data(), c.data(), k.data(), nullptr};
    if (posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      const std::string text = read_text(port_file);
      if (text.ends_with('\n')) port_ = std::stoi(text);
    }
    if (port_ == 0) std::abort();
  }
  ~HttpsFileServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  HttpsFileServer(const HttpsFileServer&) = delete;
  HttpsFileServer& operator=(const HttpsFileServer&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vesk::testing

#endif  // VESK_UPDATE_UPDATE_TEST_UTIL_H_
