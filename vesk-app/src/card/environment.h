// The TaxCore environment of the inserted card: tax-rate groups, the
// verification base, the V-SDC and time-server addresses and TaxCore's
// configuration, cached in the Card and in "taxcore.json".
//
// Only the data and the lookup's signature live here so far; the fetch, the
// file and the refresh rule come with the environment code.
#ifndef VESK_CARD_ENVIRONMENT_H_
#define VESK_CARD_ENVIRONMENT_H_

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lpfr/secure_element.h"
#include "tax/tax_rates.h"

namespace vesk {

class Card;

struct Environment {
  std::string apiUrl;
  std::int64_t fetchedAt = 0;
  std::string verificationBase;
  std::string vsdc;
  std::string ntpServer;
  std::vector<lpfr::TaxRateGroup> taxRates;
  nlohmann::json configuration;
};

// A copy of the card's environment, or "1300"/"2220" from the card, or
// "2400" when there is none. REQUIRES: the state mutex is held.
[[nodiscard]] std::expected<Environment, TaxCoreCode> get_environment(Card& card);

}  // namespace vesk

#endif  // VESK_CARD_ENVIRONMENT_H_
