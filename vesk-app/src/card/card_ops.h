// The card's operations as a secure element: PIN, version, identity,
// tax data, Amount Status and Sign Invoice. Each that talks to the card runs
// in the card-operation frame (card.h).
#ifndef VESK_CARD_CARD_OPS_H_
#define VESK_CARD_CARD_OPS_H_

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "card/apdu.h"
#include "card/card.h"
#include "card/sign_payload.h"
#include "lib/invoice_request.h"
#include "lpfr/secure_element.h"
#include "tax/tax_rates.h"

namespace vesk {

// The card's unaudited sales plus refunds and its limit (7-byte numbers).
struct AmountStatus {
  std::uint64_t sum = 0;
  std::uint64_t limit = 0;
  bool operator==(const AmountStatus&) const = default;
};

// None when unlocked, "1500" when a PIN is needed, or the transport's code.
[[nodiscard]] std::optional<TaxCoreCode> card_pin_state(Card& card);
// "0100" when accepted (at once, without sending, when already unlocked).
[[nodiscard]] TaxCoreCode card_verify_pin(Card& card, const std::string& pin);
// "{major}.{minor}.{patch}", "" when the card cannot be reached.
[[nodiscard]] std::string card_version(Card& card);
[[nodiscard]] std::expected<Taxpayer, TaxCoreCode> card_taxpayer(Card& card);
[[nodiscard]] std::expected<std::string, TaxCoreCode> card_uid(Card& card);
[[nodiscard]] std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> card_tax_rates(
    Card& card);
[[nodiscard]] std::optional<std::string> card_verification_url_base(Card& card);
// The Amount Status, or the text "Amount Status answered {:04X}" (0000 when
// nothing came back), or the code text when the session cannot be had.
[[nodiscard]] std::expected<AmountStatus, std::string> card_amount_status(Card& card);

// Signs the sign input at `time` (RFC 3339 with offset; "2806" when it does
// not parse), its tax entries taken from `group`: the group the receipt's
// taxItems come from, which the caller chose (for a referent receipt at the
// referent document's time, not at `time`).
[[nodiscard]] std::expected<SignedInvoice, TaxCoreCode> card_sign(
    Card& card, const lpfr::InvoiceRequest& input, const lpfr::TaxRateGroup& group, const std::string& time);

// card_sign after the tax-rate group is chosen, the time parsed and the tax
// items computed: the certificate's validity (both bounds inside), the
// payload and Sign Invoice.
[[nodiscard]] std::expected<SignedInvoice, TaxCoreCode> card_sign_prepared(
    Card& card, const lpfr::InvoiceRequest& input, std::int64_t seconds,
    const lpfr::TaxRateGroup& group, const std::vector<lpfr::TaxItem>& tax_items);

// Verify PIN with the encoding of the session's applet version; on 9000 the
// session is unlocked and keeps `pin`. "2100" wrong PIN, "2110" locked,
// "2220" otherwise. A PIN that is not four bytes long gives "2100" unsent.
[[nodiscard]] std::expected<void, TaxCoreCode> verify_pin_apdu(CardSession& session,
                                                               ApduChannel& channel,
                                                               const std::string& pin);

// Amount Status: the amounts on 9000 with 14 bytes, otherwise the status
// word (0000 after a transport failure).
[[nodiscard]] std::expected<AmountStatus, std::uint16_t> amount_status_apdu(ApduChannel& channel);

// Sign Invoice in the frame.
[[nodiscard]] std::expected<SignedInvoice, TaxCoreCode> sign_invoice_apdu(
    Card& card, std::span<const std::uint8_t> payload);

// The frame's step of Sign Invoice: "1500" when locked (nothing sent).
[[nodiscard]] std::expected<SignedInvoice, TaxCoreCode> sign_invoice_exchange(
    CardSession& session, ApduChannel& channel, std::span<const std::uint8_t> payload);

}  // namespace vesk

#endif  // VESK_CARD_CARD_OPS_H_
