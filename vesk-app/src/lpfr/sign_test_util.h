// A secure element for signing tests: every answer settable, every call
// counted, optionally presenting itself as a card.
#ifndef VESK_LPFR_SIGN_TEST_UTIL_H_
#define VESK_LPFR_SIGN_TEST_UTIL_H_

#include <memory>

#include "card/card.h"
#include "lpfr/secure_element.h"

namespace vesk::testing {

// The label replaces only the one on the 20 rate; the zero rate keeps "А". A test that wants a
// changed rate table can pass a new label and id and leave the rest equal.
inline lpfr::TaxRateGroup group_of(std::string valid_from, std::int64_t id, std::string label = "Ђ") {
  return {std::move(valid_from), id, {{"О-ПДВ", 0, {{20, std::move(label)}}, 1}, {"Без ПДВ", 0, {{0, "А"}}, 2}}};
}

struct FakeElement final : SecureElement {
  std::optional<TaxCoreCode> pin;
  // One group with id 7 unless a test assigns its own list, or a std::unexpected code to make
  // tax_rates() fail.
  std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> groups =
      std::vector<lpfr::TaxRateGroup>{group_of("2020-01-01T00:00:00", 7)};
  std::expected<Taxpayer, TaxCoreCode> payer = Taxpayer{"101", "Радња", "Локал", "Улица 1", "Београд"};
  std::expected<std::string, TaxCoreCode> the_uid = std::string("AAAA0000");
  std::optional<std::string> base = std::string("https://tap.test/v/?vl=");
  std::optional<TaxCoreCode> refuse;  // sign fails with this
  std::unique_ptr<Card> card;         // present: the element is a card
  int sign_calls = 0;
  std::uint32_t total = 0;
  lpfr::InvoiceRequest last_input;
  std::optional<lpfr::TaxRateGroup> last_group;
  std::string last_time;

  std::string kind() override { return "card"; }
  bool is_simulator() override { return false; }
  std::string version() override { return "1.2.3"; }
  std::optional<TaxCoreCode> pin_state() override { return pin; }
  // Accepts any text and leaves `pin` as it was, so a test that expects pin_state() to change
  // after this call has to set the field itself.
  TaxCoreCode verify_pin(const std::string&) override { return "0100"; }
  std::expected<Taxpayer, TaxCoreCode> taxpayer() override { return payer; }
  std::expected<std::string, TaxCoreCode> uid() override { return the_uid; }
  std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> tax_rates() override { return groups; }
  std::optional<std::string> verification_url_base() override { return base; }
  std::expected<SignedInvoice, TaxCoreCode> sign(const lpfr::InvoiceRequest& input, const lpfr::TaxRateGroup& group,
                                                 const std::string& time) override {
    // The call and its arguments are recorded before `refuse` is looked at, so a refused attempt
    // can be inspected too. Two refusals and then one success leave sign_calls at 3 and total at
    // 1.
    ++sign_calls;
    last_input = input;
    last_group = group;
    last_time = time;
    if (refuse) return std::unexpected(*refuse);
    ++total;
    // Sales and refunds share one count here: the per-type counter and the total counter are both
    // `total`.
    return SignedInvoice{std::vector<std::uint8_t>(256, 0xAB), std::vector<std::uint8_t>(256, 0x01), total, total};
  }
  std::string mrc() const override { return card ? card->mrc() : ""; }
  // Null until a test fills `card`, although kind() says "card" either way.
  Card* as_card() override { return card.get(); }
};

}  // namespace vesk::testing

#endif  // VESK_LPFR_SIGN_TEST_UTIL_H_
