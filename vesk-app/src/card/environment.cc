#include "card/environment.h"

#include "card/card.h"

namespace vesk {

std::expected<Environment, TaxCoreCode> get_environment(Card& card) {
  // TODO(environment): read the cache slot and "taxcore.json", refresh from
  // the card's TaxCore API. Until then no card has an environment.
  auto info = card_info(card);
  if (!info) return std::unexpected(info.error());
  return std::unexpected(TaxCoreCode("2400"));
}

}  // namespace vesk
