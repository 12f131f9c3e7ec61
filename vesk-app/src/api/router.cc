#include "api/router.h"

#include <algorithm>

#include "api/api_handlers.h"
#include "api/responses.h"
#include "api/settings.h"
#include "card/card.h"
#include "card/environment.h"
#include "lib/unicode.h"
#include "platform/process/heap.h"
#include "platform/net/http_client.h"
#include "token/card_https.h"

namespace vesk {
namespace {

constexpr std::string_view kTestHostSuffix = VESK_TEST_HOST_SUFFIX;
constexpr std::string_view kInvoicesPrefix = "/api/v3/invoices/";
constexpr std::string_view kFencesPrefix = "/api/v3/lumivane/fences/";
// From this body size on, the JSON tree read from it (up to ~30 bytes per
// byte of body) is worth handing back to the system once the reply is made.
constexpr std::size_t kLargeBody = kMaxRequestBody / 8;

// The lookup is exact, so name must be in lower case like the map's keys. Null means the header
// was not sent; an empty value gives a pointer to an empty string. The pointer lives no longer
// than the request.
const std::string* header(const ApiRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? nullptr : &it->second;
}

// Each pair is the key in the request's header map, then the name sent on. Headers not listed,
// Origin and Host among them, are not passed on.
const std::vector<std::pair<std::string, std::string>> kToVsdc = {
    {"accept", "Accept"}, {"content-type", "Content-Type"}, {"requestid", "RequestId"},
    {"accept-language", "Accept-Language"}};
const std::vector<std::pair<std::string, std::string>> kToExternal = {
    {"accept", "accept"}, {"content-type", "content-type"}, {"requestid", "requestid"},
    {"accept-language", "accept-language"}};

// 409 when the card's environment does not suit the web page posting.
std::optional<ApiReply> environment_mismatch(LockedState& locked, const std::string& origin) {
  Card* card = locked.element->as_card();
  // An element that is no card, or a card whose environment is unknown, gives nothing to compare,
  // so the request goes on.
  if (!card) return std::nullopt;
  Sandbox sandbox = is_sandbox_card(*card);
  if (sandbox == Sandbox::kUnknown) return std::nullopt;
  const Language lang = locked.config.language;
  const bool test_origin = origin.ends_with(kTestHostSuffix) || origin.starts_with("http://localhost:");
  std::optional<ApiReply> reply;
  if (test_origin && sandbox != Sandbox::kYes) {
    reply = error_response(409, lang, ApiError("api.env_test_with_production_card"));
  } else if (!test_origin && origin == kProductionOrigin && sandbox == Sandbox::kYes) {
    // An origin that is neither a test one nor kProductionOrigin is accepted with either kind of
    // card.
    reply = error_response(409, lang, ApiError("api.env_production_with_test_card"));
  }
  if (reply) {
    // route_api returns this reply at once, before the place where it adds CORS headers. Without
    // them the browser would keep the 409 and its message from the page.
    for (auto& h : cors_headers(origin)) reply->headers.push_back(std::move(h));
  }
  return reply;
}

ApiReply forward_to_vsdc(LockedState& locked, const std::filesystem::path& data_dir, const SigningHooks& signing,
                         const ApiRequest& request, const std::string& path) {
  const Language lang = locked.config.language;
  // These are answered locally ahead of the PIN check, so a card that is absent or still waits for
  // its PIN does not block them.
  if (request.method == "OPTIONS" || path == "/api/v3/attention" || path == "/api/v3/pin") {
    return handle_api_v3(locked, data_dir, signing, request, path);
  }
  if (auto code = locked.element->pin_state()) {
    // Status is still answered locally while the card reports a code; other paths get that code as
    // a 400 reply.
    if (path == "/api/v3/status") return handle_api_v3(locked, data_dir, signing, request, path);
    return code_error_response(lang, *code);
  }
  Card* card = locked.element->as_card();
  if (!card) return code_error_response(lang, "1300");
  auto credentials = session_credentials(*card);
  if (!credentials) return code_error_response(lang, "1500");
  auto url = vsdc_url(*card);
  if (!url) return code_error_response(lang, url.error());
  // request.path is sent rather than path, because path has lost the query string and most of its
  // letter case. The method and body go unchanged.
  auto answer = https_request_with_card_certificate(*url, credentials->uid, credentials->pin, request.method,
                                                    request.path, pick_forwarded_headers(request.headers, kToVsdc),
                                                    request.body);
  if (!answer) return error_response(502, lang, api_error_from_http("api.vpfr_unreachable", answer.error()));
  // An answer keeps its own status, errors included; 502 is used only when no answer came.
  return ApiReply{answer->status, filter_proxied_reply_headers(std::move(answer->headers)), std::move(answer->body)};
}

ApiReply forward_to_external(LockedState& locked, const std::filesystem::path& data_dir,
                             const SigningHooks& signing, const ApiRequest& request, const std::string& path) {
  const Language lang = locked.config.language;
  // Comes before the address check, so a preflight succeeds even when externalUrl is empty.
  if (request.method == "OPTIONS") return handle_api_v3(locked, data_dir, signing, request, path);
  if (locked.config.externalUrl.empty()) return error_response(503, lang, ApiError("api.external_not_set"));
  platform::HttpClient client({platform::TrustMode::kBuiltInRoots, std::chrono::seconds(30)});
  std::optional<std::string_view> body;
  // An empty body is passed as no body at all, not as a body of length zero.
  if (!request.body.empty()) body = request.body;
  // The two parts are joined as they stand, so externalUrl supplies everything before the path's
  // own leading slash.
  auto answer = client.request(request.method, locked.config.externalUrl + request.path,
                               pick_forwarded_headers(request.headers, kToExternal), body);
  if (!answer) return error_response(502, lang, api_error_from_http("api.external_unreachable", answer.error()));
  ApiReply reply{static_cast<std::uint16_t>(answer->status), {}, std::move(answer->body)};
  if (auto v = answer->header("Content-Type")) reply.headers.emplace_back("Content-Type", *v);
  if (auto v = answer->header("RequestId")) reply.headers.emplace_back("RequestId", *v);
  return reply;
}

ApiReply route_api(ServiceState& state, const RouterDeps& deps, const ApiRequest& request, const std::string& path) {
  // Runs before the lock is taken, so asking for the machine's names does not hold up other users
  // of the state. A refusal then locks only to copy the language.
  if (!host_names_this_machine(header(request, "host"), deps.host_names)) {
    Language lang;
    {
      auto locked = state.lock();
      lang = locked->config.language;
    }
    return error_response(403, lang, ApiError("api.origin_denied"));
  }
  auto locked = state.lock();
  const Language lang = locked->config.language;
  const std::string* origin = header(request, "origin");
  // A request without Origin skips the allow-list, the environment check and the CORS headers.
  if (origin) {
    bool allowed = false;
    // The match is exact: another scheme, port or letter case, or a trailing slash, makes a
    // different origin.
    for (const auto& o : locked->config.allowedOrigins) allowed = allowed || o == *origin;
    if (!allowed) return error_response(403, lang, ApiError("api.origin_denied"));
    if (request.method == "POST" && path == "/api/v3/invoices") {
      if (auto mismatch = environment_mismatch(*locked, *origin)) return std::move(*mismatch);
    }
  }
  ApiReply reply;
  switch (locked->config.secureElement) {
    case SecureElementMode::card:
    case SecureElementMode::simulator:
      reply = handle_api_v3(*locked, state.data_dir(), deps.signing, request, path);
      break;
    case SecureElementMode::vpfrcard:
      reply = forward_to_vsdc(*locked, state.data_dir(), deps.signing, request, path);
      break;
    case SecureElementMode::external:
      reply = forward_to_external(*locked, state.data_dir(), deps.signing, request, path);
      break;
  }
  if (origin) {
    // Added after the dispatch so that the page can read the reply of each mode, error replies
    // included.
    for (auto& h : cors_headers(*origin)) reply.headers.push_back(std::move(h));
  }
  return reply;
}

ApiReply route_settings(ServiceState& state, const RouterDeps& deps, const ApiRequest& request) {
  std::uint16_t port;
  Language lang;
  {
    // Released again before handle_settings_request, whose handlers lock the state themselves.
    auto locked = state.lock();
    port = locked->config.port;
    lang = locked->config.language;
  }
  const std::string local_ip = "127.0.0.1:" + std::to_string(port);
  const std::string local_name = "localhost:" + std::to_string(port);
  const std::string* host = header(request, "host");
  const std::string* origin = header(request, "origin");
  const std::string* ui = header(request, "x-vesk-ui");
  // All four conditions must hold, and unlike on the API branch a missing Host is refused. A
  // browser lets a page of another origin send x-vesk-ui only after a preflight, and an OPTIONS
  // request without that header gets 403 here.
  const bool local = request.from_loopback && host && (*host == local_ip || *host == local_name) &&
                     (!origin || *origin == "http://" + local_ip || *origin == "http://" + local_name) &&
                     (request.method == "GET" || (ui && *ui == "1"));
  if (!local) return error_response(403, lang, ApiError("api.local_only"));
  std::string_view path = request.path;
  // Only the query is cut. Letter case and a trailing slash stay, so "/ui/state/" is not
  // "/ui/state".
  path = path.substr(0, path.find('?'));
  return handle_settings_request(state, deps.settings, request, path, lang);
}

}  // namespace

// Works on three forms of the path. "/API/V3/INVOICES/AbC/?x=1" is cut to "/API/V3/INVOICES/AbC/",
// loses its last slash, and is lower-cased to find the prefix; the id "AbC" is then taken back
// from the unlowered form, giving "/api/v3/invoices/AbC".
std::optional<std::string> api_path(std::string_view path) {
  std::string_view before = path.substr(0, path.find('?'));
  std::string lower = lpfr::ascii_lower(before);
  // Tested before slashes are trimmed, so "/api/" is an API path and becomes "/api", while a plain
  // "/api" goes to the settings branch.
  if (lower.size() <= 4 || !lower.starts_with("/api/")) return std::nullopt;
  std::size_t end = before.size();
  while (end > 0 && before[end - 1] == '/') --end;
  std::string_view trimmed = before.substr(0, end);
  std::string out = lpfr::ascii_lower(trimmed);
  for (std::string_view prefix : {kInvoicesPrefix, kFencesPrefix}) {
    if (out.size() >= prefix.size() && out.starts_with(prefix)) {
      // ASCII lower-casing keeps the length, so the prefix size cuts both strings at the same
      // place. An empty id never gets here: its slash is trimmed, and the prefix no longer
      // matches.
      out = std::string(prefix) + std::string(trimmed.substr(prefix.size()));
      break;
    }
  }
  return out;
}

bool host_names_this_machine(const std::string* host, const std::function<std::vector<std::string>()>& own_names) {
  if (host == nullptr || host->empty()) return true;
  std::string_view name = *host;
  // Checks for digits only, not for a range. A bare colon passes, since all_of is true for an
  // empty range.
  const auto is_port = [](std::string_view text) {
    return text.starts_with(':') &&
           std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The brackets keep the address's own colons apart from the port: "[::1]:4567" gives "::1" and
  // ":4567".
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    return (rest.empty() || is_port(rest)) && is_ip_address(name.substr(1, close - 1), true);
  }
  // An IPv6 address without brackets fails by this split: "::1" becomes the name ":" and the port
  // ":1", and ":" matches nothing below.
  if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) {
    if (!is_port(name.substr(colon))) return false;
    name = name.substr(0, colon);
  }
  if (is_ip_address(name, false)) return true;
  std::string lower = lpfr::ascii_lower(name);
  // Removes a single dot, so "localhost." passes and "localhost.." does not.
  if (lower.ends_with('.')) lower.pop_back();
  if (lower.empty()) return false;
  if (lower == "localhost") return true;
  if (!own_names) return false;
  // Asked last because the lookup is needed only for other names. The comparison is exact, so the
  // list must be in lower case and without trailing dots.
  const std::vector<std::string> names = own_names();
  return std::find(names.begin(), names.end(), lower) != names.end();
}

HeaderPairs cors_headers(std::string origin) {
  // The value names one origin, so Vary tells caches not to reuse the reply for another.
  return {{"Access-Control-Allow-Origin", std::move(origin)},
          {"Vary", "Origin"},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type, Accept, Accept-Language, RequestId"},
          {"Access-Control-Expose-Headers", "RequestId"},
          {"Access-Control-Allow-Private-Network", "true"}};
}

HeaderPairs pick_forwarded_headers(const std::map<std::string, std::string>& headers,
                                   const std::vector<std::pair<std::string, std::string>>& names) {
  HeaderPairs out;
  // The result follows the order of names, not of the map, and absent headers are skipped.
  for (const auto& [name, forwarded] : names) {
    if (auto it = headers.find(name); it != headers.end()) out.emplace_back(forwarded, it->second);
  }
  return out;
}

HeaderPairs filter_proxied_reply_headers(HeaderPairs lines) {
  HeaderPairs out;
  // Keeps the order of the incoming lines and compares names exactly, so they must already be in
  // lower case. Others, such as set-cookie, are dropped.
  for (auto& [name, value] : lines) {
    if (name == "content-type") out.emplace_back("Content-Type", std::move(value));
    else if (name == "requestid") out.emplace_back("RequestId", std::move(value));
  }
  return out;
}

ApiReply route_request(ServiceState& state, const RouterDeps& deps, const ApiRequest& request) {
  auto path = api_path(request.path);
  ApiReply reply = path ? route_api(state, deps, request, *path) : route_settings(state, deps, request);
  if (request.body.size() >= kLargeBody) platform::release_free_heap();
  return reply;
}

}  // namespace vesk
