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

#include "platform/http_client.h"
#include "tax/tax_rates.h"

namespace vesk {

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

}  // namespace vesk

#endif  // VESK_CARD_ENVIRONMENT_H_
