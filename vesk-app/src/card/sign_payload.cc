/*
 * Turns an invoice's figures into the byte string the card signs, and cuts the card's answer into
 * counters, internal data and signature. sign_tax_entries and invoice_amount prepare the numbers,
 * and build_sign_payload writes them as fixed-width big-endian fields. Sums saturate instead of
 * wrapping, so a huge total cannot turn negative and then be written as 0.
 */
#include "card/sign_payload.h"

#include <cmath>
#include <limits>

namespace vesk {
namespace {

// Writes the low bytes of the value, most significant first; higher bits are dropped. With a width
// of 7, 0x0A0B0C becomes 00 00 00 00 0A 0B 0C.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads four bytes without a bounds check, so the caller must have checked the length.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Right-aligns the text in 20 bytes: "123456789" gets 11 zero bytes in front. All checks come
// before the first insert, so a refused text leaves the output unchanged.
bool put_text_field(std::vector<std::uint8_t>& out, const std::string& text) {
  if (text.size() > 20) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  out.insert(out.end(), 20 - text.size(), 0);
  out.insert(out.end(), text.begin(), text.end());
  return true;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Two numbers can only overflow when their signs agree, so the sign of b tells which limit was
  // passed.
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

std::int64_t to_ten_thousandths(double amount) {
  double scaled = std::round(amount * 10000.0);  // std::round rounds half away from zero
  // NaN compares false with both limits below and would reach the cast, whose result would then be
  // undefined.
  if (std::isnan(scaled)) return 0;
  // As a double this literal is 2^63, the first value that no longer fits, hence >= rather than >.
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

std::vector<SignTaxEntry> sign_tax_entries(const std::vector<lpfr::TaxItem>& tax_items,
                                           const lpfr::TaxRateGroup& group) {
  std::vector<SignTaxEntry> entries;
  for (const lpfr::TaxItem& item : tax_items) {
    const lpfr::TaxCategory* category = nullptr;
    for (const lpfr::TaxCategory& candidate : group.taxCategories) {
      if (candidate.name == item.categoryName) {
        category = &candidate;
        break;
      }
    }
    if (category == nullptr) continue;
    std::int64_t amount = to_ten_thousandths(item.amount);
    SignTaxEntry* entry = nullptr;
    // An orderId is in the list at most once, because a new entry is pushed only when this search
    // finds none.
    for (SignTaxEntry& existing : entries) {
      if (existing.orderId == category->orderId) entry = &existing;
    }
    if (entry == nullptr) {
      entries.push_back({category->orderId, amount});
    } else {
      entry->amount = saturating_add(entry->amount, amount);
    }
  }
  return entries;
}

std::int64_t invoice_amount(const std::vector<lpfr::InvoiceItem>& items) {
  std::int64_t sum = 0;
  for (const lpfr::InvoiceItem& item : items) sum = saturating_add(sum, item.totalAmount);
  return sum;
}

std::expected<std::vector<std::uint8_t>, TaxCoreCode> build_sign_payload(
    const SignPayloadInput& input) {
  std::vector<std::uint8_t> out;
  // 8 time + 20 TIN + 20 buyer + 1 + 1 types + 7 amount + 1 count = 58, then 1 + 7 bytes per
  // entry.
  out.reserve(58 + 8 * input.entries.size());
  put_be(out, static_cast<std::uint64_t>(input.seconds) * 1000u, 8);
  if (!put_text_field(out, input.tin)) return std::unexpected(TaxCoreCode("2805"));
  if (!put_text_field(out, input.buyerId)) return std::unexpected(TaxCoreCode("2805"));
  out.push_back(static_cast<std::uint8_t>(input.invoiceType));
  out.push_back(static_cast<std::uint8_t>(input.transactionType));
  put_be(out, static_cast<std::uint64_t>(input.amount > 0 ? input.amount : 0), 7);
  out.push_back(static_cast<std::uint8_t>(input.entries.size()));
  for (const SignTaxEntry& entry : input.entries) {
    out.push_back(static_cast<std::uint8_t>(entry.orderId));
    put_be(out, static_cast<std::uint64_t>(entry.amount > 0 ? entry.amount : 0), 7);
  }
  return out;
}

std::optional<SignedInvoice> parse_sign_answer(std::span<const std::uint8_t> data) {
  // This check also keeps the fixed offsets below in range. Between offset 65 and the 256-byte
  // signature, 577 leaves 256 bytes of internal data and 833 leaves 512.
  if (data.size() != 577 && data.size() != 833) return std::nullopt;
  SignedInvoice signed_invoice;
  signed_invoice.transactionTypeCounter = be32(&data[57]);
  signed_invoice.totalCounter = be32(&data[61]);
  signed_invoice.encryptedInternalData.assign(data.begin() + 65, data.end() - 256);
  signed_invoice.signature.assign(data.end() - 256, data.end());
  return signed_invoice;
}

}  // namespace vesk
