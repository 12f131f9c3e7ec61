#include "token/card_https.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/messages.h"
#include "card/card_text.h"
#include "card/subject_attributes.h"
#include "lib/unicode.h"
#include "platform/card/card_key_store.h"
#include "platform/process/environment.h"
#include "platform/card/pkcs11_tokens.h"
#include "platform/net/tls_client.h"

namespace vesk {
namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

// Decimal digits with an optional leading "+", at most 65535.
std::optional<std::uint16_t> read_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Hexadecimal digits with an optional leading "+", at most 64 bits.
std::optional<std::uint64_t> read_hex_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

std::string tls_handshake_error(std::string_view detail) {
  return "TLS with the card's certificate failed: " + std::string(detail);
}

}  // namespace

CardHttpsOptions default_card_https_options() {
  CardHttpsOptions options;
  const auto module = platform::environment_variable("LUMIVANE_VESK_PKCS11_MODULE");
  options.module = module && !module->empty() ? *module : std::string(platform::kDefaultPkcs11Module);
  return options;
}

HostAndPort card_https_host_and_port(std::string_view url) {
  while (url.starts_with("https://")) url.remove_prefix(8);
  const std::string_view authority = url.substr(0, url.find('/'));
  HostAndPort result;
  const std::size_t colon = authority.find(':');
  result.host = std::string(authority.substr(0, colon));
  if (colon != std::string_view::npos) {
    std::string_view rest = authority.substr(colon + 1);
    rest = rest.substr(0, rest.find(':'));
    result.port = read_u16(rest).value_or(443);
  }
  return result;
}

std::string card_https_request_text(std::string_view method, std::string_view path, std::string_view host,
                                    const HeaderList& headers, std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(path).append(" HTTP/1.0\r\nHost: ").append(host).append("\r\n");
  for (const auto& [name, value] : headers) text.append(name).append(": ").append(value).append("\r\n");
  if (!(body.empty() && method == "GET")) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

std::optional<std::pair<std::string, std::string>> next_header_line(std::span<const std::string> lines,
                                                                   std::size_t* position) {
  while (*position < lines.size()) {
    const std::string& line = lines[(*position)++];
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lpfr::to_lower(lpfr::trim_white_space(std::string_view(line).substr(0, colon)));
    std::string value(lpfr::trim_white_space(std::string_view(line).substr(colon + 1)));
    return std::make_pair(std::move(name), std::move(value));
  }
  return std::nullopt;
}

HeaderList collect_header_lines(std::span<const std::string> lines) {
  HeaderList headers;
  std::size_t position = 0;
  while (auto header = next_header_line(lines, &position)) headers.push_back(std::move(*header));
  return headers;
}

std::string decode_chunked(std::string_view rest) {
  std::string result;
  while (rest.size() > 1) {
    const std::size_t line_end = rest.find("\r\n");
    if (line_end == std::string_view::npos) break;
    std::string line = utf8_lossy(rest.substr(0, line_end));
    std::string_view size_text(line);
    size_text = lpfr::trim_white_space(size_text.substr(0, size_text.find(';')));
    const std::uint64_t size = read_hex_u64(size_text).value_or(0);
    if (size == 0) break;
    const std::size_t data_start = line_end + 2;
    if (size > rest.size() - data_start) break;  // a cut chunk is dropped whole
    result.append(rest.substr(data_start, static_cast<std::size_t>(size)));
    const std::size_t consumed = data_start + static_cast<std::size_t>(size) + 2;
    rest.remove_prefix(consumed < rest.size() ? consumed : rest.size());
  }
  return result;
}

std::expected<RawHttpResponse, std::string> parse_http_response(std::string_view reply) {
  const std::size_t head_end = reply.find(kHeadEnd);
  if (reply.size() <= 3 || head_end == std::string_view::npos) return std::unexpected("the server gave no answer");
  const std::string head = utf8_lossy(reply.substr(0, head_end));
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t lf = head.find('\n', start);
    std::string line = head.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  const std::vector<std::string_view> pieces = lpfr::split_white_space(lines.front());
  std::optional<std::uint16_t> status;
  if (!head.empty() && pieces.size() >= 2) status = read_u16(pieces[1]);
  if (!status) return std::unexpected("the server answered without a status");

  RawHttpResponse response;
  response.status = *status;
  response.headers = collect_header_lines(std::span<const std::string>(lines).subspan(1));
  std::string_view body = reply.substr(head_end + kHeadEnd.size());
  bool chunked = false;
  for (const auto& [name, value] : response.headers) {
    chunked = chunked || (name == "transfer-encoding" && lpfr::equals_ascii_ci(value, "chunked"));
  }
  response.body = chunked ? decode_chunked(body) : std::string(body);
  return response;
}

std::expected<RawHttpResponse, std::string> https_request_with_card_certificate(
    const std::string& url, const std::string& uid, const std::string& pin, const std::string& method,
    const std::string& path, const HeaderList& headers, const std::string& body) {
  return https_request_with_card_certificate(default_card_https_options(), url, uid, pin, method, path, headers,
                                             body);
}

namespace {

// What the process keeps between requests with the card's certificate, so
// a request costs the card nothing it has already done: the store of the
// card's certificates (on Linux the module, loaded and initialised once);
// the key of the certificate of `uid`, unlocked once with `pin`; and the
// TLS client of that identity, whose resumable session lets the next
// handshake go without the card's signature. The certificate list is read
// again only when the uid changes (another card), an unlocking or the key
// has failed, or (where the store says it is cheap) the certificate was not
// there. Members are destroyed bottom up: the client and the key before the
// store.
struct CardIdentity {
  std::mutex mutex;
  std::string module;
  std::unique_ptr<platform::CardKeyStore> store;  // null: to be opened
  std::string uid;        // whose certificate was looked for in `store`
  std::size_t chosen = 0;  // its index; certificates().size() when absent
  std::string pin;        // the PIN `key` was unlocked with
  std::optional<platform::CardKey> key;
  std::unique_ptr<platform::TlsClient> tls;

  void forget_key() {
    tls.reset();
    key.reset();
    pin.clear();
  }
  void close() {
    forget_key();
    store.reset();
    uid.clear();
  }
};

CardIdentity& card_identity() {
  static CardIdentity* identity = new CardIdentity;  // lives until the process ends
  return *identity;
}

std::string pin_refused_text(const platform::CardKeyError& error) {
  char code[32];
  std::snprintf(code, sizeof code, "%#lx", error.code);
  return std::string("the card's key refused the PIN (") + (error.code == 0 ? "0x0" : code) + ")";
}

std::string key_error_text(const platform::CardKeyError& error) {
  switch (error.kind) {
    case platform::CardKeyError::Kind::kPinRefused:
      return pin_refused_text(error);
    case platform::CardKeyError::Kind::kNoKey:
      return "cannot open the card's key: " + error.text;
    case platform::CardKeyError::Kind::kStore:
      break;
  }
  return error.text;
}

// A failure of the TLS client's setup or exchange as the caller reads it.
std::string tls_error_text(const platform::TlsExchangeError& error, bool at_setup) {
  using Kind = platform::TlsExchangeError::Kind;
  if (error.kind == Kind::kHandshake || (at_setup && error.kind == Kind::kSetup)) {
    return tls_handshake_error(error.text);
  }
  return error.text;
}

// The TLS client for the card of `uid` with `pin`, opening and unlocking
// only what is not kept yet. REQUIRES: `identity.mutex` is held.
std::expected<platform::TlsClient*, std::string> identity_client(CardIdentity& identity, const std::string& module,
                                                                 const std::string& uid, const std::string& pin) {
  if (identity.store && (identity.module != module || identity.uid != uid)) identity.close();
  if (!identity.store) {
    auto store = platform::CardKeyStore::open(module);
    if (!store) return std::unexpected(store.error());
    identity.store = std::move(*store);
    identity.module = module;
    identity.uid = uid;
    const std::vector<X509*>& certificates = identity.store->certificates();
    identity.chosen = certificates.size();
    for (std::size_t i = 0; i < certificates.size() && identity.chosen == certificates.size(); ++i) {
      if (subject_serial_number(certificates[i]) == uid) identity.chosen = i;
    }
  }
  if (identity.chosen == identity.store->certificates().size()) {
    if (platform::CardKeyStore::looks_again_for_missing()) identity.close();
    return std::unexpected(card_certificate_missing_text(module));
  }
  if (identity.key && identity.pin != pin) identity.forget_key();
  if (!identity.key) {
    auto key = identity.store->unlock(identity.chosen, pin);
    if (!key) {
      std::string text = key_error_text(key.error());
      identity.close();  // a failed unlocking: the certificate list is read again next time
      return std::unexpected(std::move(text));
    }
    identity.key = std::move(*key);
    identity.pin = pin;
  }
  if (!identity.tls) {
    auto client = identity.store->tls_client(identity.chosen, *identity.key);
    if (!client) return std::unexpected(tls_error_text(client.error(), true));
    identity.tls = std::move(*client);
  }
  return identity.tls.get();
}

}  // namespace

std::expected<RawHttpResponse, std::string> https_request_with_card_certificate(
    const CardHttpsOptions& options, const std::string& url, const std::string& uid, const std::string& pin,
    const std::string& method, const std::string& path, const HeaderList& headers, const std::string& body) {
  CardIdentity& identity = card_identity();
  std::lock_guard<std::mutex> lock(identity.mutex);
  auto client = identity_client(identity, options.module, uid, pin);
  if (!client) return std::unexpected(std::move(client.error()));

  const HostAndPort target = card_https_host_and_port(url);
  const std::string request = card_https_request_text(method, path, target.host, headers, body);
  auto reply = (*client)->exchange(target.host, target.port, request, options.receive_timeout);
  // The card's key failed (the card was taken out, or logged out): the
  // store is opened again next time.
  if (identity.store->key_failed()) identity.close();
  if (!reply) return std::unexpected(tls_error_text(reply.error(), false));
  return parse_http_response(*reply);
}

}  // namespace vesk
