#include "platform/net/http_client.h"

#include <curl/curl.h>
#ifndef _WIN32
#include <dlfcn.h>
#endif
#include <openssl/ssl.h>

#include <cstring>
#include <string>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/net/embedded_roots.h"

namespace vesk::platform {
namespace {

// libcurl and the thirty libraries it brings (LDAP, Kerberos, SSH, RTMP,
// GnuTLS...) are opened at the first request rather than linked: a start-up
// that serves only the local API does not pay for their loading and
// relocation. The OpenSSL flavour is the one whose SSL_CTX use_system_store
// receives.
#ifndef _WIN32
constexpr const char* kCurlLibrary = "libcurl.so.4";
#endif

struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

std::expected<Curl, std::string> open_curl() {
#ifdef _WIN32
  // Windows: the cross-built libcurl is linked in, there is none to open.
  Curl curl{&curl_global_init, &curl_easy_init, &curl_easy_setopt, &curl_easy_perform, &curl_easy_getinfo,
            &curl_easy_strerror, &curl_easy_cleanup, &curl_slist_append, &curl_slist_free_all};
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
#else
  // Never closed: libcurl keeps global state for the life of the process.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected("cannot load " + std::string(kCurlLibrary) + ": " + (why != nullptr ? why : "unknown"));
  }
  Curl curl{};
  std::string missing;
  auto take = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(lib, name));
    if (slot == nullptr) missing = name;
  };
  take(curl.global_init, "curl_global_init");
  take(curl.easy_init, "curl_easy_init");
  take(curl.easy_setopt, "curl_easy_setopt");
  take(curl.easy_perform, "curl_easy_perform");
  take(curl.easy_getinfo, "curl_easy_getinfo");
  take(curl.easy_strerror, "curl_easy_strerror");
  take(curl.easy_cleanup, "curl_easy_cleanup");
  take(curl.slist_append, "curl_slist_append");
  take(curl.slist_free_all, "curl_slist_free_all");
  if (!missing.empty()) return std::unexpected(std::string(kCurlLibrary) + " has no " + missing);
  curl.global_init(CURL_GLOBAL_DEFAULT);
  return curl;
#endif
}

// Opened and initialised once per process, whatever the outcome.
const std::expected<Curl, std::string>& curl_library() {
  static const auto curl = open_curl();
  return curl;
}

struct CurlDeleter {
  const Curl* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct SlistDeleter {
  const Curl* curl;
  void operator()(curl_slist* s) const { curl->slist_free_all(s); }
};

struct BodySink {
  std::string* body;
  std::size_t max_bytes;
  bool over = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t len = size * n;
  const std::size_t room = sink->max_bytes - sink->body->size();
  if (len > room) {
    sink->body->append(data, room);
    sink->over = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, len);
  return len;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* headers = static_cast<HeaderList*>(user);
  std::string_view line(data, size * n);
  // A new status line (after 100-continue or a redirect) starts a new set.
  if (line.starts_with("HTTP/")) {
    headers->clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return size * n;
}

CURLcode use_system_store(CURL*, void* ssl_ctx, void*) {
  // OpenSSL's default paths honour SSL_CERT_FILE and SSL_CERT_DIR; libcurl's
  // own compiled-in bundle does not.
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::expected<HttpResponse, std::string> HttpClient::request(std::string_view method, const std::string& url,
                                                             const HeaderList& headers,
                                                             std::optional<std::string_view> body,
                                                             std::optional<BodyLimit> limit) const {
  const auto& library = curl_library();
  if (!library) return std::unexpected(library.error());
  const Curl& lib = *library;
  std::unique_ptr<CURL, CurlDeleter> curl(lib.easy_init(), CurlDeleter{&lib});
  if (!curl) return std::unexpected("cannot create HTTP client");
  CURL* c = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  HttpResponse response;
  std::string method_text(method);

  lib.easy_setopt(c, CURLOPT_URL, url.c_str());
  lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (options_.connect_timeout.count() > 0) {
    lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  }
  if (options_.max_redirects > 0) {
    lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    lib.easy_setopt(c, CURLOPT_MAXREDIRS, options_.max_redirects);
    lib.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, options_.redirect_protocols.c_str());
  }
  lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&response.body, limit ? limit->max_bytes : response.body.max_size()};
  lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  lib.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  lib.easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.trust == TrustMode::kSystemStore) {
    lib.easy_setopt(c, CURLOPT_CAINFO, nullptr);
    lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    lib.easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_system_store);
  } else {
    curl_blob blob{};
    std::string_view roots =
        options_.roots_override.empty() ? embedded_root_certificates() : std::string_view(options_.roots_override);
    blob.data = const_cast<char*>(roots.data());
    blob.len = roots.size();
    blob.flags = CURL_BLOB_COPY;
    lib.easy_setopt(c, CURLOPT_CAINFO, nullptr);
    lib.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    lib.easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
  }

  if (method_text == "GET") {
    lib.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method_text == "HEAD") {
    lib.easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  if (body) {
    lib.easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    lib.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    if (method_text == "GET") lib.easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
  }

  std::unique_ptr<curl_slist, SlistDeleter> list(nullptr, SlistDeleter{&lib});
  bool has_expect = false;
  for (const auto& [k, v] : headers) {
    if (iequals(k, "expect")) has_expect = true;
    std::string line = k + ": " + v;
    if (v.empty()) line = k + ";";  // curl's form for a header with an empty value
    list.reset(lib.slist_append(list.release(), line.c_str()));
  }
  // No "Expect: 100-continue" round trip unless the caller asked for one.
  if (!has_expect) list.reset(lib.slist_append(list.release(), "Expect:"));
  lib.easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = lib.easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && sink.over) {
    if (!limit->truncate) {
      return std::unexpected("the answer's body is longer than " + std::to_string(limit->max_bytes) + " bytes");
    }
    rc = CURLE_OK;
  }
  if (rc != CURLE_OK) {
    return std::unexpected(error[0] ? std::string(error) : std::string(lib.easy_strerror(rc)));
  }
  lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace vesk::platform
