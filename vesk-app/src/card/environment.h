// The TaxCore environment of the inserted card: tax-rate groups, endpoints,
// time server and TaxCore's configuration, fetched from the card's TaxCore
// API address and kept in "taxcore.json".
#ifndef VESK_CARD_ENVIRONMENT_H_
#define VESK_CARD_ENVIRONMENT_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lpfr/secure_element.h"
#include "platform/http_client.h"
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

// A copy of the card's environment: the cache, else "taxcore.json" when it
// belongs to the card's apiUrl, refreshed when absent, older than 21,600 s or
// without configuration (a failed refresh keeps the old one). "1300"/"2220"
// from the card, "2400" when there is none. REQUIRES: the state mutex is held.
[[nodiscard]] std::expected<Environment, TaxCoreCode> get_environment(Card& card);

// TaxCore's configuration object, when there is an environment and it is an
// object.
std::optional<nlohmann::json> environment_configuration(Card& card);

// The V-SDC address; an environment without one is dropped, its file deleted
// and fetched once more ("2400" when still empty).
[[nodiscard]] std::expected<std::string, TaxCoreCode> vsdc_url(Card& card);

// Replaces the cached environment and rewrites "taxcore.json" (TaxCore's
// commands). False when the file could not be written; the cache is replaced
// anyway.
bool replace_environment(Card& card, Environment env);

// The current UTC time in whole Unix seconds (injectable for tests).
void set_environment_clock_for_testing(std::int64_t (*now)());

}  // namespace vesk

#endif  // VESK_CARD_ENVIRONMENT_H_
