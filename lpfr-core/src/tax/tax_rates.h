// Tax-rate groups as TaxCore publishes them, and the tax calculation per label.
#ifndef LPFR_TAX_TAX_RATES_H_
#define LPFR_TAX_TAX_RATES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/invoice_request.h"

namespace lpfr {

struct TaxRate {
  double rate = 0;  // percent (category types 0, 1) or amount per unit (type 2)
  std::string label;
  bool operator==(const TaxRate&) const = default;
};

struct TaxCategory {
  std::string name;
  std::uint8_t categoryType = 0;
  std::vector<TaxRate> taxRates;
  std::int64_t orderId = 0;
  bool operator==(const TaxCategory&) const = default;
};

struct TaxRateGroup {
  std::string validFrom;
  std::int64_t groupId = 0;
  std::vector<TaxCategory> taxCategories;
  bool operator==(const TaxRateGroup&) const = default;
};

struct TaxItem {
  std::uint8_t categoryType = 0;
  std::string label;
  double amount = 0;  // currency units, a whole number of 1/10000
  double rate = 0;
  std::string categoryName;
  bool operator==(const TaxItem&) const = default;
};

// The group valid at `time` (a date-time text): greatest validFrom not later
// than the time, the later one in the list on ties. nullptr when none.
const TaxRateGroup* select_tax_rate_group(const std::vector<TaxRateGroup>& groups,
                                          std::string_view time);

// First rate whose label equals `label` byte for byte or after Unicode
// upper-casing of both, with its category. Pointers into `categories`.
std::optional<std::pair<const TaxCategory*, const TaxRate*>> find_tax_rate(
    const std::vector<TaxCategory>& categories, std::string_view label);

// Tax per label over all items, in the order labels first occur.
std::vector<TaxItem> compute_tax_items(const std::vector<InvoiceItem>& items,
                                       const TaxRateGroup& group);

}  // namespace lpfr

#endif  // LPFR_TAX_TAX_RATES_H_
