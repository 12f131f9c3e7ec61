#include "api/router.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/ip/host_name.hpp>
#include <nlohmann/json.hpp>

#include "lib/unicode.h"
#include "platform/net/host_names.h"
#include "startup.h"

namespace vesk {
namespace {

TEST(Router, ApiPathNormalisation) {
  // Each row is a request path and the wanted result. The slash inside "?x=/Y" is not a trailing
  // one, because the query goes first, and "X%2Fy" shows that an id is not percent-decoded.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/api/v3/status", "/api/v3/status"},
      {"/API/V3/Status/", "/api/v3/status"},
      {"/api/v3/status?x=/Y", "/api/v3/status"},
      {"/api/v3/invoices/AbC", "/api/v3/invoices/AbC"},
      {"/API/V3/INVOICES/AbC/", "/api/v3/invoices/AbC"},
      {"/api/v3/invoices/", "/api/v3/invoices"},
      {"/api/v3/lumivane/fences/X%2Fy", "/api/v3/lumivane/fences/X%2Fy"},
      {"/Api/x", "/api/x"},
      {"/api", std::nullopt},
      {"/api/", "/api"},
      {"/apix/v3", std::nullopt},
      {"/ui/state", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(api_path(path), want) << path;
}

TEST(Router, HeaderHelpers) {
  auto cors = cors_headers("https://a.rs");
  // The preflight test further down counts on this number too: six headers there mean CORS headers
  // and nothing else.
  ASSERT_EQ(cors.size(), 6u);
  EXPECT_EQ(cors[0], (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "https://a.rs"}));
  EXPECT_EQ(cors[5].first, "Access-Control-Allow-Private-Network");

  // One wanted header is missing and one present header is not wanted, so both ways of being left
  // out are covered.
  std::map<std::string, std::string> headers{{"requestid", "r"}, {"accept", "a"}, {"origin", "o"}};
  auto picked = pick_forwarded_headers(headers, {{"accept", "Accept"}, {"content-type", "Content-Type"},
                                                 {"requestid", "RequestId"}});
  EXPECT_EQ(picked, (HeaderPairs{{"Accept", "a"}, {"RequestId", "r"}}));

  auto filtered = filter_proxied_reply_headers(
      {{"server", "x"}, {"requestid", "1"}, {"content-type", "application/json"}, {"set-cookie", "s"}});
  // RequestId stays first because the filter keeps the reply's order; the picked headers above
  // follow the list of names instead.
  EXPECT_EQ(filtered, (HeaderPairs{{"RequestId", "1"}, {"Content-Type", "application/json"}}));
}

// Route through the settings branch with a placeholder element.
class RouterState : public ::testing::Test {
 protected:
  // Runs before each test, so a changed state or changed deps_ does not carry over to the next
  // one.
  void SetUp() override {
    Config c = default_config();
    // The Host and Origin values in the settings tests must name this port, as the router compares
    // them with the configured one.
    c.port = 4567;
    c.secureElement = SecureElementMode::external;
    state_ = std::make_unique<ServiceState>("/nonexistent", LockedState{c, "", open_secure_element(c.secureElement, "/nonexistent")});
  }
  // Header names must be given in lower case, since the router looks them up that way.
  ApiReply route(std::string method, std::string path, std::map<std::string, std::string> headers,
                 bool loopback = true) {
    ApiRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.headers = std::move(headers);
    r.from_loopback = loopback;
    return route_request(*state_, deps_, r);
  }
  // The defaults ask the real machine for its names until a test puts its own function in
  // host_names.
  RouterDeps deps_;
  std::unique_ptr<ServiceState> state_;
};

TEST_F(RouterState, SettingsBranchIsLocalOnly) {
  EXPECT_EQ(route("GET", "/", {{"host", "127.0.0.1:4567"}}).status, 200);
  EXPECT_EQ(route("GET", "/?lang=en", {{"host", "127.0.0.1:4567"}}).status, 200);
  // The caller is accepted here, but a settings path keeps its trailing slash and so matches no
  // endpoint.
  EXPECT_EQ(route("GET", "/ui/state/", {{"host", "127.0.0.1:4567"}}).status, 404);
  EXPECT_EQ(route("GET", "/", {{"host", "127.0.0.1:4567"}}, /*loopback=*/false).status, 403);
  // 400 instead of 403 proves that the local check was passed and the empty body was what failed.
  // Host and Origin may use different ones of the two local names.
  EXPECT_EQ(route("POST", "/ui/config", {{"host", "localhost:4567"}, {"x-vesk-ui", "1"},
                                         {"origin", "http://127.0.0.1:4567"}}).status, 400);
  // The same POST without x-vesk-ui is refused, although a missing Origin alone would be accepted.
  EXPECT_EQ(route("POST", "/ui/config", {{"host", "localhost:4567"}}).status, 403);
  EXPECT_EQ(route("GET", "/", {{"host", "127.0.0.1:4568"}}).status, 403);
  // One slash too many in Origin is enough for a refusal, since the whole value is compared.
  auto refused = route("GET", "/", {{"host", "127.0.0.1:4567"}, {"origin", "http://127.0.0.1:4567/"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["message"], "Podešavanja su dostupna samo sa ovog računara.");
}

TEST_F(RouterState, ExternalModeWithoutAddressAndOrigins) {
  // With neither Host nor Origin both checks let the request through, and it stops at the missing
  // external address.
  auto r = route("GET", "/api/v3/status", {});
  EXPECT_EQ(r.status, 503);
  auto denied = route("GET", "/api/v3/status", {{"origin", "https://evil.example"}});
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.headers.size(), 1u);  // Content-Type only, no CORS
  // Answered with 204 although no address is set, because forward_to_external handles OPTIONS
  // first. The origin passes only if the default configuration allows it.
  auto preflight = route("OPTIONS", "/api/v3/x", {{"origin", std::string(kProductionOrigin)}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers.size(), 6u);
}

// DNS rebinding: a page whose name now points at this machine reaches the
// API under its own name, with no Origin. Only this machine's names, its
// addresses and localhost are answered.
TEST_F(RouterState, ApiAnswersOnlyHostsThatNameThisMachine) {
  // Counts the lookups, so the test can also show when the names are not asked for.
  int asked = 0;
  deps_.host_names = [&asked] {
    ++asked;
    return std::vector<std::string>{"till", "till.shop.lan"};
  };
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"127.0.0.1:4567", true},
      {"127.0.0.1", true},
      {"192.168.1.5:4567", true},
      {"[::1]:4567", true},
      {"[::1]", true},
      {"[fe80::1]:4567", true},
      {"localhost:4567", true},
      {"LocalHost", true},
      {"localhost.", true},
      {"till", true},
      {"TILL.shop.lan:4567", true},
      {"till.shop.lan.:4567", true},
      {"evil.example:4567", false},
      {"till.evil.example", false},
      {"shop.lan", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.nip.io:4567", false},
      {"127.0.0.1:x", false},
      {"::1", false},
      {"[::1", false},
      {"[127.0.0.1]", false},
      {"[::1]x", false},
      {":4567", false},
  };
  for (const auto& [host, answered] : cases) {
    std::map<std::string, std::string> headers;
    if (host) headers["host"] = *host;
    auto r = route("GET", "/api/v3/status", headers);
    // 503 stands for accepted: the request got past the Host check as far as the external mode.
    EXPECT_EQ(r.status, answered ? 503 : 403) << host.value_or("(none)");
    if (!answered) {
      EXPECT_EQ(r.headers.size(), 1u);  // Content-Type only, no CORS
      EXPECT_EQ(nlohmann::json::parse(r.body)["message"], "Ova adresa nema dozvolu da koristi lokalni servis.");
    }
  }
  // Addresses and localhost never ask for the machine's names.
  asked = 0;
  route("GET", "/api/v3/status", {{"host", "127.0.0.1:4567"}});
  route("GET", "/api/v3/status", {{"host", "localhost"}});
  EXPECT_EQ(asked, 0);
  // Refused before the origin and the mode are looked at.
  EXPECT_EQ(route("OPTIONS", "/api/v3/x", {{"host", "evil.example"}, {"origin", std::string(kProductionOrigin)}})
                .status,
            403);
}

TEST(HostNames, TheMachinesOwnNamesAreLowerCaseNamesNotAddresses) {
  const std::vector<std::string> names = local_host_names();
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    EXPECT_EQ(name, lpfr::ascii_lower(name));
    // host_names_this_machine relies on this form: it compares with a lower-cased Host that has
    // lost its trailing dot, and it handles addresses separately.
    EXPECT_FALSE(name.empty() || name.ends_with('.') || is_ip_address(name, false)) << name;
  }
  // (local_host_names has started Winsock for this.)
  const std::string host = boost::asio::ip::host_name();
  // Takes the part before the first dot, in lower case: "Till.shop.lan" gives "till". Without a
  // dot the whole name is used.
  const std::string first = lpfr::ascii_lower(host.substr(0, host.find('.')));
  EXPECT_NE(std::find(names.begin(), names.end(), first), names.end());
  EXPECT_TRUE(is_ip_address("10.0.0.1", false));
  EXPECT_FALSE(is_ip_address("10.0.0", false));
  EXPECT_TRUE(is_ip_address("fe80::1", true));
  // The flag picks one address family rather than adding one, so an IPv4 address fails when IPv6
  // is asked for.
  EXPECT_FALSE(is_ip_address("10.0.0.1", true));
}

}  // namespace
}  // namespace vesk
