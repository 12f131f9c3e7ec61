/*
 * Opens a connection to a card that has the TaxCore applet and answers simple questions from what
 * was read while opening. open_card_session tries the readers in turn and lets read_session fill a
 * CardSession, which the frames in the header then keep in the Card's session slot. The small
 * queries run a lambda inside such a frame and return copies, because a later failed exchange may
 * destroy the session. transmit_unlocked repairs a lost unlock in the middle of an operation. The
 * Card overrides at the end hand their work to free functions that take the Card itself.
 */
#include "card/card.h"

#include "base/error_log.h"
#include "card/card_log.h"
#include "card/card_ops.h"
#include "card/card_text.h"
#include "config/config.h"
#include "lib/unicode.h"
#include "lpfr/device_key.h"

namespace vesk {
namespace {

const std::vector<std::uint8_t> kAppletVersionCommand = {0x88, 0x08, 0x00, 0x00, 0x00};
// The three zeros at the end are an extended Le: a 00 marker and then 0000, which asks for up to
// 65536 bytes. A short Le could ask for no more than 256.
const std::vector<std::uint8_t> kExportCertificateCommand = {0x88, 0x04, 0x04, 0x00,
                                                             0x00, 0x00, 0x00};
const std::vector<std::uint8_t> kExportPublicKeyCommand = {0x88, 0x07, 0x04, 0x00,
                                                           0x00, 0x00, 0x00};

// Reads four bytes, most significant first, so 00 00 01 02 gives 258. The caller must make sure
// that four bytes are there. Widening before the shift keeps a first byte of 80 or more from
// overflowing a signed int.
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Version, certificate and key of a card whose applet has been selected.
std::expected<CardSession, TaxCoreCode> read_session(ApduChannel& channel) {
  CardSession session;
  auto version = transmit_apdu(channel, kAppletVersionCommand);
  if (!version) return std::unexpected(version.error());
  // The exact size is checked before be32 reads at offsets 0, 4 and 8.
  if (version->sw != 0x9000 || version->data.size() != 12) {
    return std::unexpected(TaxCoreCode("2220"));
  }
  session.appletVersion = {be32(&version->data[0]), be32(&version->data[4]),
                           be32(&version->data[8])};

  auto certificate = transmit_apdu(channel, kExportCertificateCommand);
  if (!certificate) return std::unexpected(certificate.error());
  if (certificate->sw != 0x9000) return std::unexpected(TaxCoreCode("2220"));
  auto info = parse_card_certificate(certificate->data);
  if (!info) return std::unexpected(TaxCoreCode("2220"));
  session.certificate = std::move(*info);

  auto key = transmit_apdu(channel, kExportPublicKeyCommand);
  if (!key) return std::unexpected(key.error());
  // A refused key does not fail the session: the status is logged and the key stays empty. Only a
  // failed exchange, handled above, ends the opening.
  if (key->sw == 0x9000) {
    session.taxCorePublicKey = std::move(key->data);
  } else {
    log_error("card: Export TaxCore Public Key answered " + hex4(key->sw));
  }
  return session;
}

}  // namespace

TaxCoreCode pcsc_code(pcsc::Error error) { return error.card_gone() ? "1300" : "2220"; }

bool is_transport_failure(const TaxCoreCode& code) { return code == "1300" || code == "2220"; }

std::expected<std::vector<std::uint8_t>, TaxCoreCode> PcscChannel::exchange(
    std::span<const std::uint8_t> command) {
  auto answer = card_->transmit(command);
  if (!answer) return std::unexpected(pcsc_code(answer.error()));
  return std::move(*answer);
}

Card::Card(std::filesystem::path data_dir, std::string mrc, std::string reader)
    : data_dir_(std::move(data_dir)), mrc_(std::move(mrc)), reader_(std::move(reader)) {}

std::unique_ptr<Card> create_card(const std::filesystem::path& data_dir,
                                  std::string_view mrc_prefix, std::string_view reader,
                                  const std::optional<std::string>& device_id) {
  // Trimming comes before the empty test, so a prefix of blanks alone also falls back to the
  // built-in one.
  std::string prefix(lpfr::trim_white_space(mrc_prefix));
  if (prefix.empty()) prefix = VESK_DEFAULT_MRC_PREFIX;
  // Prefix "AB" and device id "C1" give "AB-C1"; without an id the prefix is dropped too.
  std::string mrc = device_id ? prefix + "-" + *device_id : std::string();
  return std::make_unique<Card>(data_dir, std::move(mrc),
                                std::string(lpfr::trim_white_space(reader)));
}

std::unique_ptr<Card> create_card(const std::filesystem::path& data_dir) {
  // The settings on disk, not the ones in force: a settings change saves
  // config.json before it builds the new card.
  Config config = load_config(data_dir);
  std::optional<std::string> id;
  // Without the key the MRC is empty; the failure itself is not reported.
  if (auto key = load_or_create_device_key(data_dir)) id = device_id(*key);
  return create_card(data_dir, config.mrc, config.reader, id);
}

std::expected<CardSession, TaxCoreCode> open_card_session(const std::string& reader) {
  auto context = pcsc::Context::establish();
  // A context that cannot be established counts as an absent card, whatever the PC/SC error was.
  if (!context) return std::unexpected(TaxCoreCode("1300"));
  for (const std::string& raw_name : (*context)->list_readers()) {
    // The readable form is used to compare with the setting and to keep in the session; connecting
    // needs the name exactly as PC/SC listed it.
    std::string name = utf8_lossy(raw_name);
    if (!reader.empty() && name != reader) continue;
    auto handle = pcsc::CardHandle::connect(*context, raw_name);
    // A reader that cannot be connected or whose card refuses SELECT is passed over without an
    // error of its own. If that happens to each one, the loop runs out and the result is "1300".
    if (!handle) continue;
    PcscChannel channel(handle->get());
    if (!select_applet(channel)) {
      (*handle)->disconnect();
      continue;
    }
    // The first card with the applet decides; no further reader is tried.
    auto session = read_session(channel);
    if (!session) {
      (*handle)->reset_and_disconnect();
      return std::unexpected(session.error());
    }
    session->readerName = std::move(name);
    // From here the session owns the handle. Until this move, an early return or `continue` leaves
    // it to the local `handle`.
    session->card = std::move(*handle);
    return session;
  }
  return std::unexpected(TaxCoreCode("1300"));
}

void close_card_session(Card& card) {
  // The guard aborts if a frame is still using the slot, so this must not be called from inside a
  // frame's operation.
  Card::SlotUse<CardSession> slot(card.session_slot());
  slot->reset();
}

std::expected<ApduResponse, TaxCoreCode> transmit_unlocked(CardSession& session,
                                                            ApduChannel& channel,
                                                            std::span<const std::uint8_t> command) {
  auto answer = transmit_apdu(channel, command);
  // Failures, statuses other than 6301 and sessions without a kept PIN are returned as they are.
  if (!answer || answer->sw != 0x6301 || !session.sessionPin) return answer;
  log_error("card: unlock lost, verifying the session PIN again");
  // A copy, so that the text does not depend on the session, which is handed to verify_pin_apdu as
  // well.
  std::string pin = *session.sessionPin;
  auto verified = verify_pin_apdu(session, channel, pin);
  if (!verified) return std::unexpected(verified.error());
  // Goes through transmit_apdu and not this function again, so a second 6301 reaches the caller
  // and cannot start a loop.
  return transmit_apdu(channel, command);
}

std::expected<CardInfo, TaxCoreCode> card_info(Card& card) {
  return session_frame<CardInfo>(card, [](const CardSession& session) {
    return std::expected<CardInfo, TaxCoreCode>(session.certificate);
  });
}

std::expected<CardInfo, TaxCoreCode> present_card_info(Card& card) {
  return presence_frame<CardInfo>(card, [](const CardSession& session) {
    return std::expected<CardInfo, TaxCoreCode>(session.certificate);
  });
}

std::optional<SessionCredentials> session_credentials(Card& card) {
  // Two kinds of absence meet here: the outer expected fails when no session can be opened, and
  // the inner optional is empty when the session holds no PIN. The caller sees nullopt for both.
  auto credentials = session_frame<std::optional<SessionCredentials>>(
      card, [](const CardSession& session) {
        std::optional<SessionCredentials> out;
        if (session.sessionPin) {
          out = SessionCredentials{session.certificate.apiUrl, session.certificate.uid,
                                   *session.sessionPin};
        }
        return std::expected<std::optional<SessionCredentials>, TaxCoreCode>(std::move(out));
      });
  if (!credentials) return std::nullopt;
  return std::move(*credentials);
}

Sandbox is_sandbox_card(Card& card) {
  auto info = card_info(card);
  // Kept apart from kNo, so callers can tell an unreachable card from one that is not a sandbox
  // card.
  if (!info) return Sandbox::kUnknown;
  // The word may stand anywhere in the address.
  return lpfr::ascii_lower(info->apiUrl).find("sandbox") != std::string::npos ? Sandbox::kYes : Sandbox::kNo;
}

std::string Card::version() { return card_version(*this); }
std::optional<TaxCoreCode> Card::pin_state() { return card_pin_state(*this); }
TaxCoreCode Card::verify_pin(const std::string& pin) { return card_verify_pin(*this, pin); }
std::expected<Taxpayer, TaxCoreCode> Card::taxpayer() { return card_taxpayer(*this); }
std::expected<std::string, TaxCoreCode> Card::uid() { return card_uid(*this); }
std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> Card::tax_rates() {
  return card_tax_rates(*this);
}
std::optional<std::string> Card::verification_url_base() {
  return card_verification_url_base(*this);
}
std::expected<SignedInvoice, TaxCoreCode> Card::sign(const lpfr::InvoiceRequest& input,
                                                     const lpfr::TaxRateGroup& group,
                                                     const std::string& time) {
  return card_sign(*this, input, group, time);
}

}  // namespace vesk
