// The TaxCore smart card as the program's secure element, and its PC/SC
// session: opened on first use, reused across operations, closed after a
// failed exchange so the next operation reconnects (and needs the PIN).
//
// Every operation that touches the card runs in the card-operation frame:
//
//   auto uid = vesk::card_frame<std::string>(card,
//       [](vesk::CardSession& s, vesk::ApduChannel&) -> std::expected<std::string, TaxCoreCode> {
//         return s.certificate.uid;
//       });
//
// Thread-safety: none inside. Every caller holds the state mutex; the
// session and environment slots abort the process when entered twice.
#ifndef VESK_CARD_CARD_H_
#define VESK_CARD_CARD_H_

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "card/apdu.h"
#include "card/card_certificate.h"
#include "card/environment.h"
#include "lpfr/secure_element.h"
#include "platform/card/pcsc.h"

namespace vesk {

struct AppletVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
};

// A PC/SC failure as the transport reports it: "1300" when the card is
// absent or was removed, "2220" for everything else.
TaxCoreCode pcsc_code(pcsc::Error error);

// True for the two codes that end a session ("1300", "2220").
bool is_transport_failure(const TaxCoreCode& code);

// An ApduChannel over a PC/SC card handle. REQUIRES: the handle outlives it.
class PcscChannel final : public ApduChannel {
 public:
  explicit PcscChannel(pcsc::CardHandle* card) : card_(card) {}
  std::expected<std::vector<std::uint8_t>, TaxCoreCode> exchange(
      std::span<const std::uint8_t> command) override;

 private:
  pcsc::CardHandle* card_;
};

// One open connection to the applet. Built by open_card_session (tests may
// build one without a connection to drive the APDU helpers over a fake
// channel). Destroying it disconnects leaving the card as it is.
struct CardSession {
  std::string readerName;
  CardInfo certificate;
  std::vector<std::uint8_t> taxCorePublicKey;  // empty when the card refused it
  std::optional<std::string> sessionPin;
  AppletVersion appletVersion;
  bool unlocked = false;
  std::unique_ptr<pcsc::CardHandle> card;  // shares the context
};

struct SessionCredentials {
  std::string apiUrl;
  std::string uid;
  std::string pin;
  bool operator==(const SessionCredentials&) const = default;
};

enum class Sandbox { kYes, kNo, kUnknown };

class Card final : public SecureElement {
 public:
  // `mrc` is the whole MRC text ("" when the device key cannot be had);
  // `reader` the configured reader name, "" for any.
  Card(std::filesystem::path data_dir, std::string mrc, std::string reader);
  ~Card() override = default;  // the session closes with its slot
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::string mrc() const override { return mrc_; }
  const std::string& reader() const { return reader_; }

  std::string kind() override { return "card"; }
  bool is_simulator() override { return false; }
  std::string version() override;
  std::optional<TaxCoreCode> pin_state() override;
  TaxCoreCode verify_pin(const std::string& pin) override;
  std::expected<Taxpayer, TaxCoreCode> taxpayer() override;
  std::expected<std::string, TaxCoreCode> uid() override;
  std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> tax_rates() override;
  std::optional<std::string> verification_url_base() override;
  std::expected<SignedInvoice, TaxCoreCode> sign(const lpfr::InvoiceRequest& input,
                                                 const lpfr::TaxRateGroup& group,
                                                 const std::string& time) override;
  Card* as_card() override { return this; }

  // A slot with an exclusive-use flag. Entering it twice is a broken
  // invariant (callers hold the state mutex and never re-enter).
  template <class T>
  struct Slot {
    std::optional<T> value;
    bool in_use = false;
  };

  // Enters a slot for the lifetime of the guard.
  template <class T>
  class SlotUse {
   public:
    explicit SlotUse(Slot<T>& slot) : slot_(slot) {
      if (slot_.in_use) std::abort();
      slot_.in_use = true;
    }
    ~SlotUse() { slot_.in_use = false; }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;
    std::optional<T>& operator*() { return slot_.value; }
    std::optional<T>* operator->() { return &slot_.value; }

   private:
    Slot<T>& slot_;
  };

  // Within one hold of the state mutex (SecureElement::begin_state_hold),
  // whether a transaction of this hold has found the session's card there
  // (or defer_presence_check took it as there).
  void begin_state_hold() override { hold_ = {true, false}; }
  void end_state_hold() override { hold_ = {}; }
  void defer_presence_check() override { hold_.present = hold_.active; }
  void note_present(bool present) { hold_.present = hold_.active && present; }
  bool known_present() const { return hold_.present; }

  Slot<CardSession>& session_slot() { return session_; }
  // The TaxCore environment cache, filled by the environment code.
  Slot<Environment>& environment_slot() { return environment_; }
  // The environment's last failed refresh, which holds the next one back.
  std::optional<FailedRefresh>& failed_environment_refresh() { return failed_refresh_; }

 private:
  std::filesystem::path data_dir_;
  std::string mrc_;
  std::string reader_;
  Slot<CardSession> session_;
  Slot<Environment> environment_;
  std::optional<FailedRefresh> failed_refresh_;
  struct Hold {
    bool active = false;
    bool present = false;
  } hold_;
};

// Reads the mrc prefix and the reader from the data directory's config.json
// and builds the card. Never fails.
[[nodiscard]] std::unique_ptr<Card> create_card(const std::filesystem::path& data_dir);

// The same from given settings: `mrc_prefix` trimmed ("" = the built-in
// prefix), `reader` trimmed, and the installation's device id (none when the
// device key cannot be had: the MRC is then "").
[[nodiscard]] std::unique_ptr<Card> create_card(const std::filesystem::path& data_dir,
                                                std::string_view mrc_prefix,
                                                std::string_view reader,
                                                const std::optional<std::string>& device_id);

// Connects to the first reader (or the reader named, exactly) whose card
// answers SELECT of the applet, then reads version, certificate and TaxCore
// public key outside any transaction. "1300" when no reader gets that far,
// "2220" when the selected card's answers are unusable (the card is reset).
[[nodiscard]] std::expected<CardSession, TaxCoreCode> open_card_session(const std::string& reader);

// Takes the session out of the slot and disconnects it; nothing when empty.
// REQUIRES: the session slot is not in use.
void close_card_session(Card& card);

// `transmit_apdu`; a 6301 while the session keeps a PIN is answered by one
// Verify PIN with that PIN and one repetition of the command.
[[nodiscard]] std::expected<ApduResponse, TaxCoreCode> transmit_unlocked(
    CardSession& session, ApduChannel& channel, std::span<const std::uint8_t> command);

// The card-operation frame: enters the session slot, opens the session when
// absent, runs `op(session, channel)` inside one PC/SC transaction, and
// closes the session when the outcome is "1300" or "2220".
template <class T, class Op>
[[nodiscard]] std::expected<T, TaxCoreCode> card_frame(Card& card, Op&& op) {
  Card::SlotUse<CardSession> slot(card.session_slot());
  if (!slot->has_value()) {
    auto opened = open_card_session(card.reader());
    if (!opened) return std::unexpected(opened.error());
    slot->emplace(std::move(*opened));
  }
  CardSession& session = **slot;
  std::expected<T, TaxCoreCode> result = std::unexpected(TaxCoreCode("2220"));
  {
    auto transaction = pcsc::Transaction::begin(*session.card);
    if (!transaction) {
      slot->reset();
      card.note_present(false);
      return std::unexpected(pcsc_code(transaction.error()));
    }
    card.note_present(true);
    PcscChannel channel(session.card.get());
    result = op(session, static_cast<ApduChannel&>(channel));
  }
  if (!result && is_transport_failure(result.error())) {
    slot->reset();
    card.note_present(false);
  }
  return result;
}

// The frame of an operation that only reads what the session already holds
// (identity, version, keys, PIN): enters the session slot and opens the
// session when absent, but begins no transaction and sends nothing on a
// session that is open. A card removed since shows at the next operation
// that talks to it (card_frame), which closes the session.
template <class T, class Op>
[[nodiscard]] std::expected<T, TaxCoreCode> session_frame(Card& card, Op&& op) {
  Card::SlotUse<CardSession> slot(card.session_slot());
  if (!slot->has_value()) {
    auto opened = open_card_session(card.reader());
    if (!opened) return std::unexpected(opened.error());
    slot->emplace(std::move(*opened));
  }
  return op(static_cast<const CardSession&>(**slot));
}

// The frame of an operation that sends nothing but must not answer for a
// card taken out: card_frame, except that within one hold of the state
// mutex a card an earlier frame of that hold has found present is not asked
// again (session_frame then).
template <class T, class Op>
[[nodiscard]] std::expected<T, TaxCoreCode> presence_frame(Card& card, Op&& op) {
  if (card.known_present()) return session_frame<T>(card, op);
  return card_frame<T>(card, [&op](CardSession& session, ApduChannel&) {
    return op(static_cast<const CardSession&>(session));
  });
}

// A copy of the session's certificate identity (session_frame).
[[nodiscard]] std::expected<CardInfo, TaxCoreCode> card_info(Card& card);

// The same in presence_frame: a card taken out since the last check gives
// "1300" here.
[[nodiscard]] std::expected<CardInfo, TaxCoreCode> present_card_info(Card& card);

// apiUrl, uid and PIN of a session that holds a PIN; none otherwise or when
// the card cannot be reached (session_frame).
[[nodiscard]] std::optional<SessionCredentials> session_credentials(Card& card);

// Whether the card's TaxCore API address names a sandbox (ASCII case
// ignored); unknown when the card cannot be reached (session_frame).
[[nodiscard]] Sandbox is_sandbox_card(Card& card);

}  // namespace vesk

#endif  // VESK_CARD_CARD_H_
