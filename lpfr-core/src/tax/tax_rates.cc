/*
 * Chooses the tax-rate group in force at a given time, resolves item labels to rates in it and
 * sums the tax per label over the items of an invoice. For each item, compute_tax_items first adds
 * up its rates by category type to find the base, then works out each label's tax and adds it to
 * that label's running sum in 1/10000 units. The chosen group and the found rates are pointers
 * into the caller's vectors, which must stay alive and unchanged while these are in use.
 */
#include "tax/tax_rates.h"

#include <cmath>
#include <limits>

#include "lib/unicode.h"
#include "tax/datetime.h"

namespace lpfr {
namespace {

// floor(t * 10000 + 0.5) in 1/10000 units; NaN is 0, the ends of the range stop there.
std::int64_t to_units(double t) {
  const double x = std::floor(t * 10000 + 0.5);
  if (std::isnan(x)) return 0;
  // The bound is 2^63, which a double holds exactly while the largest int64 does not fit one.
  // Casting a double at or beyond it would be undefined.
  if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // A sum overflows only when both operands have the same sign, so the sign of b tells which end
  // was passed.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

using Resolved = std::pair<const TaxCategory*, const TaxRate*>;

struct Entry {
  const TaxCategory* category;
  const TaxRate* rate;
  std::int64_t sum;
};

}  // namespace

const TaxRateGroup* select_tax_rate_group(const std::vector<TaxRateGroup>& groups,
                                          std::string_view time) {
  const auto at = parse_datetime(time);
  if (!at) return nullptr;
  const TaxRateGroup* best = nullptr;
  std::int64_t best_from = 0;
  for (const auto& group : groups) {
    const auto from = parse_datetime(group.validFrom);
    if (!from || *from > *at) continue;
    if (best == nullptr || *from >= best_from) {  // ">=": the later one wins ties
      best = &group;
      best_from = *from;
    }
  }
  return best;
}

std::optional<std::pair<const TaxCategory*, const TaxRate*>> find_tax_rate(
    const std::vector<TaxCategory>& categories, std::string_view label) {
  std::optional<std::string> upper;  // computed at the first label that differs in bytes
  for (const auto& category : categories) {
    for (const auto& rate : category.taxRates) {
      // A match by upper case on an earlier rate wins over a byte-for-byte match on a later one.
      if (rate.label == label) return Resolved{&category, &rate};
      if (!upper) upper = to_upper(label);
      if (to_upper(rate.label) == *upper) return Resolved{&category, &rate};
    }
  }
  return std::nullopt;
}

std::vector<TaxItem> compute_tax_items(const std::vector<InvoiceItem>& items,
                                       const TaxRateGroup& group) {
  // Labels repeat across items; resolve each distinct text once.
  std::vector<std::pair<std::string_view, std::optional<Resolved>>> resolved_labels;
  // Labels that match no rate are remembered too. The stored views point into the items, which
  // outlive this call.
  const auto resolve = [&](std::string_view label) {
    for (const auto& [text, found] : resolved_labels) {
      if (text == label) return found;
    }
    auto found = find_tax_rate(group.taxCategories, label);
    resolved_labels.emplace_back(label, found);
    return found;
  };

  std::vector<Entry> entries;
  std::vector<Resolved> pairs;
  for (const auto& item : items) {
    pairs.clear();
    for (const auto& label : item.labels) {
      if (auto found = resolve(label)) pairs.push_back(*found);
    }
    if (pairs.empty()) continue;

    double per_unit = 0, contained = 0, on_rest = 100;
    for (const auto& [category, rate] : pairs) {
      if (category->categoryType == 2) per_unit += rate->rate;
      else if (category->categoryType == 1) contained += rate->rate;
      else if (category->categoryType == 0) on_rest += rate->rate;
    }
    // Per-unit tax comes off first. A total of 75 for quantity 3 with 5 per unit leaves 60, and a
    // type 0 rate of 20 then gives 20 * 60 / 120 = 10.
    const double net = static_cast<double>(item.totalAmount) / 10000 - per_unit * item.quantity;

    for (const auto& [category, rate] : pairs) {
      double t;
      if (category->categoryType == 1) {
        t = rate->rate * net / (contained + 100);
      } else if (category->categoryType == 2) {
        t = rate->rate * item.quantity;
      } else {
        // Takes the contained tax out before applying the rate: 132 with a type 1 rate of 10 holds
        // 12, and a type 0 rate of 20 on the remaining 120 gives 20. Unlisted category types land
        // here as well, though their rates are not part of on_rest.
        t = rate->rate * (net - net * contained / (contained + 100)) / on_rest;
      }
      // Rounding comes before summing: two items of 0.01 at 20 percent give 17 + 17 = 34 units.
      const std::int64_t units = to_units(t);
      Entry* entry = nullptr;
      for (auto& e : entries) {
        if (e.rate->label == rate->label) {
          entry = &e;
          break;
        }
      }
      if (entry == nullptr) entries.push_back(Entry{category, rate, units});
      else entry->sum = saturating_add(entry->sum, units);
    }
  }

  std::vector<TaxItem> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    out.push_back(TaxItem{e.category->categoryType, e.rate->label,
                          static_cast<double>(e.sum) / 10000, e.rate->rate, e.category->name});
  }
  return out;
}

}  // namespace lpfr
