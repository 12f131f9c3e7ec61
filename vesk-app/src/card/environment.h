// The TaxCore environment of the inserted card: tax-rate groups, endpoints,
// time server and TaxCore's configuration, fetched from the card's TaxCore
// API address and kept in "taxcore.json".
#ifndef VESK_CARD_ENVIRONMENT_H_
#define VESK_CARD_ENVIRONMENT_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lpfr/secure_element.h"
#include "platform/net/http_client.h"
#include "tax/tax_rates.h"

namespace vesk {

class Card;

struct Environment {
  std::string apiUrl;  // as the card's certificate gives it
  std::int64_t fetchedAt = 0;
  std::string verificationBase;
  std::string vsdc;
  std::string ntpServer;
  std::vector<lpfr::TaxRateGroup> taxRates;
  nlohmann::json configuration;  // null when absent
  bool operator==(const Environment&) const = default;
};

// The text of "taxcore.json": two-space pretty JSON in field order, no final
// line feed.
std::string write_environment_json(const Environment& env);

// Reads "taxcore.json" text (object or seven-element array; missing keys take
// their empty values). The error is the reader's text.
std::expected<Environment, std::string> read_environment_json(std::string_view text);

// GET {base}{path} with Accept: application/json, parsed as JSON.
std::expected<nlohmann::json, std::string> get_json(const platform::HttpClient& client, std::string_view base,
                                                    std::string_view path);

// Fetches tax rates and configuration for the card's API address.
std::expected<Environment, std::string> fetch_environment(std::string_view api_url, std::int64_t now);

// The environment built from TaxCore's two answers (shared by the fetch and
// by TaxCore's commands).
std::expected<Environment, std::string> environment_from_answers(std::string_view api_url, std::int64_t now,
                                                                 const nlohmann::json& tax_rates,
                                                                 const nlohmann::json& configuration);

// verificationBase, vsdc and ntpServer from a configuration value.
void read_configuration_endpoints(Environment& env);

// What a refresh needs from outside: the clock (UTC, whole Unix seconds) and
// TaxCore's answers (fetch_environment in the program).
struct EnvironmentSource {
  std::function<std::int64_t()> now;
  std::function<std::expected<Environment, std::string>(std::string_view api_url, std::int64_t now)> fetch;
};

// The last refresh that failed: for which apiUrl, and when it ended.
struct FailedRefresh {
  std::string apiUrl;
  std::int64_t at = 0;
};

// Seconds after a failed refresh in which no other is tried for the same
// apiUrl. Every caller holds the state mutex, so a refresh that hangs until
// its time-out makes every till wait: while TaxCore is silent, at most one
// attempt per back-off, and the stored environment serves meanwhile.
inline constexpr std::int64_t kRefreshBackoff = 300;

// The environment of `api_url`: `cache` when it belongs to that apiUrl, else
// "taxcore.json" of `data_dir` when that does. Refreshed through `source`
// when there is none, it is older than 21,600 s or it has no configuration,
// unless `failed` tells of a refresh for the same apiUrl that ended less than
// kRefreshBackoff s ago (a failure time in the future, the clock having been
// set back, does not hold a refresh back). A success rewrites the file and
// clears `failed`; a failure keeps the old environment and sets `failed`.
// "2400" when there is no environment.
[[nodiscard]] std::expected<Environment, TaxCoreCode> cached_environment(std::optional<Environment>& cache,
                                                                       std::optional<FailedRefresh>& failed,
                                                                       const std::filesystem::path& data_dir,
                                                                       const std::string& api_url,
                                                                       const EnvironmentSource& source);

// A copy of the card's environment: cached_environment of the card's cache,
// apiUrl and data directory, fetched from TaxCore. "1300"/"2220" from the
// card. REQUIRES: the state mutex is held.
[[nodiscard]] std::expected<Environment, TaxCoreCode> get_environment(Card& card);

// TaxCore's configuration object, when there is an environment and it is an
// object.
std::optional<nlohmann::json> environment_configuration(Card& card);

// The V-SDC address; an environment without one is dropped, its file deleted
// and fetched once more ("2400" when still empty, or when a failed refresh
// holds the fetch back).
[[nodiscard]] std::expected<std::string, TaxCoreCode> vsdc_url(Card& card);

// Replaces the cached environment and rewrites "taxcore.json" (TaxCore's
// commands). False when the file could not be written; the cache is replaced
// anyway.
bool replace_environment(Card& card, Environment env);

// The current UTC time in whole Unix seconds (injectable for tests).
void set_environment_clock_for_testing(std::int64_t (*now)());

}  // namespace vesk

#endif  // VESK_CARD_ENVIRONMENT_H_
