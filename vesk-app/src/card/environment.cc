#include "card/environment.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "card/card.h"
#include "platform/files/file_io.h"
#include "platform/time/local_time.h"

#include "lib/invoice_result_json.h"
#include "lib/json_record.h"
#include "lib/json_write.h"

namespace vesk {
namespace {

// The fields point into `e`, so they must not outlive it; reading a document through them fills
// `e` directly.
std::vector<lpfr::RecordField> environment_fields(Environment& e) {
  return {{"apiUrl", &e.apiUrl, false},
          {"fetchedAt", &e.fetchedAt, false},
          {"verificationBase", &e.verificationBase, false},
          {"vsdc", &e.vsdc, false},
          {"ntpServer", &e.ntpServer, false},
          {"taxRates", lpfr::record_list(&e.taxRates, "TaxRateGroup", lpfr::tax_rate_group_fields), false},
          {"configuration", &e.configuration, false}};
}

// A missing key, a value that is not a string and a `v` that is not an object all give "", so
// callers need no checks of their own.
std::string string_member(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return "";
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// In seconds, six hours. The comparison is strict: at an age of exactly 21600 the environment is
// still used, at 21601 it is refreshed.
constexpr std::int64_t kMaxAge = 21600;

std::int64_t (*g_now)() = vesk::unix_seconds_now;

std::filesystem::path environment_file(const std::filesystem::path& data_dir) { return data_dir / "taxcore.json"; }

// An unreadable or malformed file counts as no file, which makes the caller fetch.
std::optional<Environment> read_environment_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  auto e = read_environment_json(buf.str());
  if (!e) return std::nullopt;
  return std::move(*e);
}

bool write_environment_file(const std::filesystem::path& data_dir, const Environment& e) {
  if (!create_private_directories(data_dir)) return false;
  return static_cast<bool>(write_file_synced(environment_file(data_dir), write_environment_json(e), kPrivateFileMode));
}

// A failed refresh of `api_url` that ended less than kRefreshBackoff s
// before `now` (one in the future, the clock having been set back, holds
// nothing back).
bool holds_refresh_back(const std::optional<FailedRefresh>& failed, const std::string& api_url, std::int64_t now) {
  return failed && failed->apiUrl == api_url && now >= failed->at && now - failed->at < kRefreshBackoff;
}

}  // namespace

void set_environment_clock_for_testing(std::int64_t (*now)()) { g_now = now ? now : vesk::unix_seconds_now; }

std::expected<Environment, TaxCoreCode> cached_environment(std::optional<Environment>& cache,
                                                           std::optional<FailedRefresh>& failed,
                                                           const std::filesystem::path& data_dir,
                                                           const std::string& api_url,
                                                           const EnvironmentSource& source) {
  if (!cache || cache->apiUrl != api_url) {
    cache.reset();
    if (auto file = read_environment_file(environment_file(data_dir)); file && file->apiUrl == api_url) {
      cache = std::move(*file);
    }
  }
  const std::int64_t now = source.now();
  const bool stale = !cache || now - cache->fetchedAt > kMaxAge || cache->configuration.is_null();
  if (stale && !holds_refresh_back(failed, api_url, now)) {
    if (auto fresh = source.fetch(api_url, now)) {
      write_environment_file(data_dir, *fresh);
      cache = std::move(*fresh);
      failed.reset();
    } else {
      // Silent: an old environment stays in use. The time is taken after
      // the attempt, which may have waited for its time-out.
      failed = FailedRefresh{api_url, source.now()};
    }
  }
  if (!cache) return std::unexpected(TaxCoreCode("2400"));
  return *cache;
}

std::expected<Environment, TaxCoreCode> get_environment(Card& card) {
  // Checked against the card itself: without it the file is not used.
  auto info = present_card_info(card);
  if (!info) return std::unexpected(info.error());
  static const EnvironmentSource kTaxCore{[] { return g_now(); }, fetch_environment};
  Card::SlotUse<Environment> cache(card.environment_slot());
  return cached_environment(*cache, card.failed_environment_refresh(), card.data_dir(), info->apiUrl, kTaxCore);
}

std::optional<nlohmann::json> environment_configuration(Card& card) {
  auto e = get_environment(card);
  if (!e || !e->configuration.is_object()) return std::nullopt;
  return std::move(e->configuration);
}

std::expected<std::string, TaxCoreCode> vsdc_url(Card& card) {
  auto e = get_environment(card);
  if (!e) return std::unexpected(e.error());
  if (!e->vsdc.empty()) return e->vsdc;
  // While a failed refresh holds the next one back, the fetch below would
  // not be tried: dropping the environment would only lose it.
  if (holds_refresh_back(card.failed_environment_refresh(), e->apiUrl, g_now())) {
    return std::unexpected(TaxCoreCode("2400"));
  }
  {
    Card::SlotUse<Environment> cache(card.environment_slot());
    cache->reset();
  }
  std::error_code ec;
  std::filesystem::remove(environment_file(card.data_dir()), ec);
  auto again = get_environment(card);
  if (!again) return std::unexpected(again.error());
  if (again->vsdc.empty()) return std::unexpected(TaxCoreCode("2400"));
  return again->vsdc;
}

bool replace_environment(Card& card, Environment env) {
  bool written = write_environment_file(card.data_dir(), env);
  Card::SlotUse<Environment> cache(card.environment_slot());
  *cache = std::move(env);
  return written;
}

std::string write_environment_json(const Environment& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["apiUrl"] = e.apiUrl;
  j["fetchedAt"] = e.fetchedAt;
  j["verificationBase"] = e.verificationBase;
  j["vsdc"] = e.vsdc;
  j["ntpServer"] = e.ntpServer;
  j["taxRates"] = lpfr::tax_rate_groups_to_record(e.taxRates);
  // Inside configuration, keys are in ascending byte order (a sorted tree).
  std::string out = lpfr::write_json(j, lpfr::JsonStyle::kPretty);
  std::string config = lpfr::write_json(e.configuration, lpfr::JsonStyle::kPretty);
  // Re-indent the configuration one level and append it as the last member.
  std::string indented;
  // The first line stays as it is because it follows the key. JSON escapes line feeds inside
  // strings, so only layout is changed.
  for (char c : config) {
    indented.push_back(c);
    if (c == '\n') indented += "  ";
  }
  // Relies on the pretty style ending in a line feed and "}". Without both, the text ends at the
  // last member and a comma can follow.
  out.pop_back();  // the closing brace
  out.pop_back();  // the line feed before it
  out += ",\n  \"configuration\": " + indented + "\n}";
  return out;
}

std::expected<Environment, std::string> read_environment_json(std::string_view text) {
  Environment e;
  auto fields = environment_fields(e);
  if (auto ok = lpfr::read_record_document(text, "Environment", fields); !ok) return std::unexpected(ok.error());
  return e;
}

// The body must be exactly one JSON value; text after it is an error, as is a status of 400 or
// above.
std::expected<nlohmann::json, std::string> get_json(const platform::HttpClient& client, std::string_view base,
                                                    std::string_view path) {
  std::string url = std::string(base) + std::string(path);
  auto r = client.request("GET", url, {{"Accept", "application/json"}});
  if (!r) return std::unexpected(r.error());
  if (r->status >= 400) return std::unexpected("HTTP status " + std::to_string(r->status) + " from " + url);
  lpfr::JsonTextReader reader(r->body);
  auto v = reader.read_value();
  if (!v) return std::unexpected(v.error());
  if (auto end = reader.expect_end(); !end) return std::unexpected(end.error());
  return *v;
}

// Overwrites all three fields, with "" where the configuration has no such text. ntpServer is read
// from the top level, not from endpoints.
void read_configuration_endpoints(Environment& e) {
  const nlohmann::json& c = e.configuration;
  nlohmann::json endpoints = c.is_object() && c.contains("endpoints") ? c.at("endpoints") : nlohmann::json();
  e.verificationBase = string_member(endpoints, "root");
  e.vsdc = string_member(endpoints, "vsdc");
  e.ntpServer = string_member(c, "ntpServer");
}

// allTaxRates must be readable, while an unreadable currentTaxRates is ignored. Current groups are
// added only if their groupId is new: 1, 2 and current 2, 3 give 1, 2, 3, with group 2 taken from
// allTaxRates.
std::expected<Environment, std::string> environment_from_answers(std::string_view api_url, std::int64_t now,
                                                                 const nlohmann::json& tax_rates,
                                                                 const nlohmann::json& configuration) {
  auto member = [&](const char* key) {
    if (tax_rates.is_object() && tax_rates.contains(key)) return tax_rates.at(key);
    return nlohmann::json();
  };
  auto all = lpfr::deserialize_tax_rate_group_value(member("allTaxRates"));
  if (!all) return std::unexpected(all.error());
  std::vector<lpfr::TaxRateGroup> groups = std::move(*all);
  if (auto current = lpfr::deserialize_tax_rate_group_value(member("currentTaxRates"))) {
    for (auto& g : *current) {
      bool listed = false;
      for (const auto& have : groups) listed = listed || have.groupId == g.groupId;
      if (!listed) groups.push_back(std::move(g));
    }
  }
  Environment e;
  e.apiUrl = std::string(api_url);
  e.fetchedAt = now;
  e.taxRates = std::move(groups);
  e.configuration = configuration;
  read_configuration_endpoints(e);
  return e;
}

// Both requests must succeed. Trailing slashes are cut only for the requests, whose paths begin
// with one; the environment keeps `api_url` unchanged because get_environment compares it with the
// card's.
std::expected<Environment, std::string> fetch_environment(std::string_view api_url, std::int64_t now) {
  std::string_view base = api_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  platform::HttpClient client({platform::TrustMode::kSystemStore, std::chrono::seconds(15)});
  auto rates = get_json(client, base, "/api/v3/tax-rates");
  if (!rates) return std::unexpected(rates.error());
  auto config = get_json(client, base, "/api/v3/configuration");
  if (!config) return std::unexpected(config.error());
  return environment_from_answers(api_url, now, *rates, *config);
}

}  // namespace vesk
