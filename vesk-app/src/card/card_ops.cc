/*
 * Carries out the operations on the card and turns its status words into TaxCore codes. Each
 * operation passes a callback to a frame, which supplies the session and, for commands, the
 * channel; the functions ending in _apdu or _exchange build the bytes and judge the answer.
 * session.unlocked ties them together: a verified PIN sets it, signing requires it, and a PIN
 * refusal while signing clears it. To sign, card_sign reads the time and computes the taxes,
 * card_sign_prepared checks the validity period and builds the payload, and sign_invoice_exchange
 * sends it.
 */
#include "card/card_ops.h"

#include "base/error_log.h"
#include "card/card_log.h"
#include "card/environment.h"
#include "tax/datetime.h"

namespace vesk {
namespace {

// The callbacks name this type in their returns, so that a value and an error give the lambda one
// return type.
template <class T>
using CodeOr = std::expected<T, TaxCoreCode>;

// Reads a 7-byte big-endian number; the caller makes sure that seven bytes are there.
std::uint64_t be56(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 0; i < 7; ++i) value = value << 8 | p[i];
  return value;
}

// Compares number by number, not as text: 3.2.1 and 2.9.9 are below, 3.2.2, 3.10.0 and 4.0.0 are
// not.
bool below_3_2_2(const AppletVersion& v) {
  if (v.major != 3) return v.major < 3;
  if (v.minor != 2) return v.minor < 2;
  return v.patch < 2;
}

}  // namespace

// A PIN that is not four bytes long gives "2100" without a command to the card. The session
// changes only on 9000.
std::expected<void, TaxCoreCode> verify_pin_apdu(CardSession& session, ApduChannel& channel,
                                                 const std::string& pin) {
  if (pin.size() != 4) return std::unexpected(TaxCoreCode("2100"));
  std::vector<std::uint8_t> command = {0x88, 0x11, 0x00, 0x00, 0x04};
  bool digit_values = below_3_2_2(session.appletVersion);
  for (unsigned char c : pin) {
    // Applets before 3.2.2 take the digit's value, later ones its character: "1" is sent as 01 or
    // as 31.
    command.push_back(digit_values ? static_cast<std::uint8_t>(c - 0x30) : c);
  }
  auto answer = transmit_apdu(channel, command);
  if (!answer) return std::unexpected(answer.error());
  std::uint16_t sw = answer->sw;
  if (sw == 0x9000) {
    session.unlocked = true;
    session.sessionPin = pin;
    return {};
  }
  // In 63Cx the last digit is the number of tries left. 63C0 means none and gives "2110"; 63C1 to
  // 63CF mean a wrong PIN that may be tried again and give "2100".
  if (sw == 0x6310 || sw == 0x63C0) return std::unexpected(TaxCoreCode("2110"));
  log_error("card: Verify PIN answered " + hex4(sw));
  if (sw == 0x6302 || sw == 0x6303 || (sw >= 0x63C1 && sw <= 0x63CF)) {
    return std::unexpected(TaxCoreCode("2100"));
  }
  return std::unexpected(TaxCoreCode("2220"));
}

// None means that the session is unlocked, "1500" that a PIN is needed. A failure of the frame is
// passed on as its own code.
std::optional<TaxCoreCode> card_pin_state(Card& card) {
  auto state = presence_frame<bool>(card, [](const CardSession& session) {
    return CodeOr<bool>(session.unlocked);
  });
  if (!state) return state.error();
  if (*state) return std::nullopt;
  return TaxCoreCode("1500");
}

TaxCoreCode card_verify_pin(Card& card, const std::string& pin) {
  auto verified = card_frame<bool>(card, [&pin](CardSession& session, ApduChannel& channel) {
    // An unlocked session gives "0100" without another command, so the PIN passed in is not
    // compared then.
    if (session.unlocked) return CodeOr<bool>(true);
    auto result = verify_pin_apdu(session, channel, pin);
    if (!result) return CodeOr<bool>(std::unexpected(result.error()));
    return CodeOr<bool>(true);
  });
  return verified ? TaxCoreCode("0100") : verified.error();
}

// Gives "" when the session cannot be had, so callers get no error code here.
std::string card_version(Card& card) {
  auto version = session_frame<std::string>(card, [](const CardSession& session) {
    const AppletVersion& v = session.appletVersion;
    return CodeOr<std::string>(std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch));
  });
  return version ? *version : std::string();
}

std::expected<Taxpayer, TaxCoreCode> card_taxpayer(Card& card) {
  auto info = card_info(card);
  if (!info) return std::unexpected(info.error());
  return Taxpayer{info->tin, info->business, info->shop, info->street, info->locality};
}

std::expected<std::string, TaxCoreCode> card_uid(Card& card) {
  auto info = card_info(card);
  if (!info) return std::unexpected(info.error());
  return info->uid;
}

std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> card_tax_rates(Card& card) {
  auto environment = get_environment(card);
  if (!environment) return std::unexpected(environment.error());
  return std::move(environment->taxRates);
}

std::optional<std::string> card_verification_url_base(Card& card) {
  auto environment = get_environment(card);
  if (!environment || environment->verificationBase.empty()) return std::nullopt;
  return std::move(environment->verificationBase);
}

// The error is the card's status word, or 0 when no answer came. An answer of 9000 with other than
// 14 bytes is an error too and then carries 9000.
std::expected<AmountStatus, std::uint16_t> amount_status_apdu(ApduChannel& channel) {
  static const std::vector<std::uint8_t> kCommand = {0x88, 0x14, 0x04, 0x00, 0x00};
  auto answer = transmit_apdu(channel, kCommand);
  if (!answer) return std::unexpected(std::uint16_t{0});
  if (answer->sw != 0x9000 || answer->data.size() != 14) return std::unexpected(answer->sw);
  return AmountStatus{be56(&answer->data[0]), be56(&answer->data[7])};
}

std::expected<AmountStatus, std::string> card_amount_status(Card& card) {
  // A transport failure of the command itself keeps the session: the next
  // operation meets the broken connection and closes it then.
  auto status = card_frame<std::expected<AmountStatus, std::uint16_t>>(
      card, [](CardSession&, ApduChannel& channel) {
        return CodeOr<std::expected<AmountStatus, std::uint16_t>>(amount_status_apdu(channel));
      });
  // Two layers of failure: the outer one is the frame's code, the inner one the command's status,
  // which becomes a text. A lost connection during the command reads "Amount Status answered
  // 0000".
  if (!status) return std::unexpected(status.error());
  if (!*status) return std::unexpected("Amount Status answered " + hex4(status->error()));
  return **status;
}

std::expected<SignedInvoice, TaxCoreCode> sign_invoice_exchange(
    CardSession& session, ApduChannel& channel, std::span<const std::uint8_t> payload) {
  if (!session.unlocked) return std::unexpected(TaxCoreCode("1500"));
  // Extended-length form: after the fifth byte, 00, come two length bytes, so a 74-byte payload
  // gives 00 4A. The payload must stay below 65,536 bytes. The two zero bytes at the end ask for
  // an answer of any length.
  std::vector<std::uint8_t> command = {0x88, 0x13, 0x04, 0x00, 0x00,
                                       static_cast<std::uint8_t>(payload.size() >> 8),
                                       static_cast<std::uint8_t>(payload.size())};
  command.insert(command.end(), payload.begin(), payload.end());
  command.push_back(0x00);
  command.push_back(0x00);
  auto answer = transmit_unlocked(session, channel, command);
  if (!answer) return std::unexpected(answer.error());
  switch (answer->sw) {
    case 0x9000: {
      auto signed_invoice = parse_sign_answer(answer->data);
      if (!signed_invoice) return std::unexpected(TaxCoreCode("2220"));
      return std::move(*signed_invoice);
    }
    case 0x6A80:
      return std::unexpected(TaxCoreCode("2310"));
    case 0x6301:
      log_error("card: Sign Invoice answered 6301 (PIN)");
      // The card no longer accepts the PIN as verified, so the session must forget it too;
      // otherwise card_verify_pin would skip the command and signing would keep failing.
      session.unlocked = false;
      return std::unexpected(TaxCoreCode("1500"));
    default:
      log_error("card: Sign Invoice answered " + hex4(answer->sw));
      return std::unexpected(TaxCoreCode("2210"));
  }
}

std::expected<SignedInvoice, TaxCoreCode> sign_invoice_apdu(Card& card,
                                                            std::span<const std::uint8_t> payload) {
  return card_frame<SignedInvoice>(card, [payload](CardSession& session, ApduChannel& channel) {
    return sign_invoice_exchange(session, channel, payload);
  });
}

// Takes the taxes ready made, so a caller can have the card sign the same amounts that it prints.
std::expected<SignedInvoice, TaxCoreCode> card_sign_prepared(
    Card& card, const lpfr::InvoiceRequest& input, std::int64_t seconds,
    const lpfr::TaxRateGroup& group, const std::vector<lpfr::TaxItem>& tax_items) {
  auto info = card_info(card);
  if (!info) return std::unexpected(info.error());
  // Both ends of the validity period still count as valid. Outside it the result is "2210" and no
  // Sign Invoice command is sent.
  if (seconds < info->validFrom || seconds > info->validTo) {
    return std::unexpected(TaxCoreCode("2210"));
  }
  SignPayloadInput payload_input;
  payload_input.seconds = seconds;
  payload_input.tin = info->tin;
  payload_input.buyerId = input.buyerId.value_or("");
  payload_input.invoiceType = input.invoiceType;
  payload_input.transactionType = input.transactionType;
  payload_input.amount = invoice_amount(input.items);
  payload_input.entries = sign_tax_entries(tax_items, group);
  auto payload = build_sign_payload(payload_input);
  if (!payload) return std::unexpected(payload.error());
  return sign_invoice_apdu(card, *payload);
}

// The time is read first, so a text that does not parse gives "2806" before the card is used.
std::expected<SignedInvoice, TaxCoreCode> card_sign(Card& card, const lpfr::InvoiceRequest& input,
                                                    const lpfr::TaxRateGroup& group, const std::string& time) {
  auto seconds = lpfr::parse_datetime(time);
  if (!seconds) return std::unexpected(TaxCoreCode("2806"));
  return card_sign_prepared(card, input, *seconds, group, lpfr::compute_tax_items(input.items, group));
}

}  // namespace vesk
