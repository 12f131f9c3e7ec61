// The Sign Invoice payload that the card signs, and the layout of its answer.
//
//   auto entries = vesk::sign_tax_entries(tax_items, group);
//   auto payload = vesk::build_sign_payload({seconds, tin, buyer, type, tx, amount, entries});
//   if (!payload) return payload.error();   // "2805"
#ifndef VESK_CARD_SIGN_PAYLOAD_H_
#define VESK_CARD_SIGN_PAYLOAD_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lib/invoice_request.h"
#include "lpfr/secure_element.h"
#include "tax/tax_rates.h"

namespace vesk {

// The tax of one category (by orderId) in 1/10000 units.
struct SignTaxEntry {
  std::int64_t orderId = 0;
  std::int64_t amount = 0;
  bool operator==(const SignTaxEntry&) const = default;
};

// round(amount × 10000), half away from zero, saturated to 64 bits; NaN is 0.
std::int64_t to_ten_thousandths(double amount);

// Sums the tax items per category orderId (first category of the group whose
// name is the item's categoryName; items without one are left out), in the
// order of first appearance.
std::vector<SignTaxEntry> sign_tax_entries(const std::vector<lpfr::TaxItem>& tax_items,
                                           const lpfr::TaxRateGroup& group);

// The invoice amount of the payload: the items' totalAmount summed
// (saturating), before the payload's rule that a sum of 0 or less is 0.
std::int64_t invoice_amount(const std::vector<lpfr::InvoiceItem>& items);

struct SignPayloadInput {
  std::int64_t seconds = 0;  // signing time, Unix seconds
  std::string tin;
  std::string buyerId;  // "" when the request has none
  lpfr::InvoiceType invoiceType = lpfr::InvoiceType::Normal;
  lpfr::TransactionType transactionType = lpfr::TransactionType::Sale;
  std::int64_t amount = 0;
  std::vector<SignTaxEntry> entries;
};

// The 58 + 8 × n payload bytes. "2805" when the TIN (checked first) or the
// buyer id is longer than 20 bytes or holds a byte outside 0x20..0x7E.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, TaxCoreCode> build_sign_payload(
    const SignPayloadInput& input);

// A good answer's data (577 or 833 bytes) as a SignedInvoice; none for any
// other length.
[[nodiscard]] std::optional<SignedInvoice> parse_sign_answer(std::span<const std::uint8_t> data);

}  // namespace vesk

#endif  // VESK_CARD_SIGN_PAYLOAD_H_
