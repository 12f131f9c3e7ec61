#include "card_diagnostics.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "base/error_log.h"
#include "card/card.h"
#include "card/card_log.h"
#include "card/card_ops.h"
#include "card/environment.h"
#include "platform/time/local_time.h"
#include "platform/card/pcsc.h"

namespace vesk {
namespace {

const std::vector<std::uint8_t> kPinTriesCommand = {0x88, 0x16, 0x04, 0x00, 0x00};

// The error log's folder is unset for the run, so that the card code's
// lines reach standard error only, and set back afterwards.
class LogFolderOff {
 public:
  // The old folder is saved in the initializer, before the body unsets it; the other way round
  // there would be nothing to restore.
  LogFolderOff() : saved_(log_directory()) { set_log_directory(std::nullopt); }
  ~LogFolderOff() { set_log_directory(std::move(saved_)); }
  // A copy would set the folder back when it is destroyed, while the run is still going on.
  LogFolderOff(const LogFolderOff&) = delete;
  LogFolderOff& operator=(const LogFolderOff&) = delete;

 private:
  std::optional<std::filesystem::path> saved_;
};

// A transport failure has no status word and is shown as 0000. An answer of 9000 without data also
// counts as unknown and is shown with its status word.
std::string pin_tries_text(ApduChannel& channel) {
  auto answer = transmit_apdu(channel, kPinTriesCommand);
  if (!answer) return "? (0000)";
  if (answer->sw == 0x9000 && !answer->data.empty()) return std::to_string(answer->data[0]);
  return "? (" + hex4(answer->sw) + ")";
}

std::string amount_text(ApduChannel& channel) {
  auto status = amount_status_apdu(channel);  // a transport failure is 0000
  if (!status) return "? (" + hex4(status.error()) + ")";
  return std::to_string(status->sum) + " / " + std::to_string(status->limit);
}

std::string first_block(const CardSession& session, ApduChannel& channel) {
  // Both card commands run in statements of their own, which fixes their order; inside the long +
  // expression below it would be unspecified. The caller must hold the transaction.
  std::string tries = pin_tries_text(channel);
  std::string amount = amount_text(channel);
  const CardInfo& c = session.certificate;
  const AppletVersion& v = session.appletVersion;
  return "reader: " + session.readerName + "\napplet: " + std::to_string(v.major) + "." +
         std::to_string(v.minor) + "." + std::to_string(v.patch) + "\nPIN tries left: " + tries +
         "\nuid: " + c.uid + "\ntin: " + c.tin + "\nbusiness: " + c.business + "\nshop: " + c.shop +
         "\naddress: " + c.street + ", " + c.locality + ", " + c.state +
         "\nTaxCore.API: " + c.apiUrl + "\nvalid: " + format_rfc3339_utc(c.validFrom) + " .. " +
         format_rfc3339_utc(c.validTo) + "\nsale+refund / limit: " + amount;
}

// get_environment reports only a code, so on failure one more fetch is made just for its error
// text. If that fetch succeeds, the detail stays empty.
std::string second_block(Card& card) {
  auto environment = get_environment(card);
  if (environment) {
    return "verification: " + environment->verificationBase +
           "\ntax rate groups: " + std::to_string(environment->taxRates.size());
  }
  // The detail: why a fetch fails right now (nothing is stored).
  std::string detail;
  if (auto info = card_info(card)) {
    auto fetched = fetch_environment(info->apiUrl, unix_seconds_now());
    if (!fetched) detail = fetched.error();
  } else {
    detail = info.error();
  }
  return "environment: not available (" + environment.error() + ") " + detail;
}

}  // namespace

// Years outside 0000 to 9999 give an empty string, as they do not fit four digits. 0 gives
// 1970-01-01T00:00:00+00:00.
std::string format_rfc3339_utc(std::int64_t unix_seconds) {
  constexpr std::int64_t kFirst = -62'167'219'200;   // 0000-01-01T00:00:00Z
  constexpr std::int64_t kLast = 253'402'300'799;    // 9999-12-31T23:59:59Z
  if (unix_seconds < kFirst || unix_seconds > kLast) return "";
  using namespace std::chrono;
  sys_seconds instant{seconds(unix_seconds)};
  // floor rounds towards the past, so the time of day is never negative: -1 is 23:59:59 on
  // 1969-12-31.
  sys_days day = floor<days>(instant);
  year_month_day date(day);
  hh_mm_ss<seconds> time(instant - day);
  char text[64];  // room for any int the compiler cannot bound
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d+00:00",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return text;
}

int run_card_diagnostics(const std::filesystem::path& data_dir, std::ostream& out) {
  // Declared before the card and so destroyed after it, which keeps the folder unset for the
  // card's whole lifetime.
  LogFolderOff quiet;
  std::unique_ptr<Card> card = create_card(data_dir);
  std::optional<TaxCoreCode> unavailable;
  std::string first;
  {
    Card::SlotUse<CardSession> slot(card->session_slot());
    // A session that is already open is reused; a new one is stored in the slot only once it has
    // opened.
    if (!slot->has_value()) {
      auto opened = open_card_session(card->reader());
      if (!opened) {
        out << "card: not available (" << opened.error() << ")\n";
        return 0;
      }
      slot->emplace(std::move(*opened));
    }
    CardSession& session = **slot;
    auto transaction = pcsc::Transaction::begin(*session.card);
    if (!transaction) {
      // The failure is only noted here, because close_card_session has to wait until the slot use
      // and the session reference are out of scope.
      unavailable = pcsc_code(transaction.error());
    } else {
      // The channel borrows the card handle, which the session in the slot goes on owning.
      PcscChannel channel(session.card.get());
      first = first_block(session, channel);
    }
  }  // the transaction ends here, leaving the card as it is
  if (unavailable) {
    close_card_session(*card);
    out << "card: not available (" << *unavailable << ")\n";
    return 0;
  }
  // The operands of << are evaluated left to right, so the card's part is already in the stream
  // before second_block starts a fetch that may be slow.
  out << first << "\n" << second_block(*card) << "\n";
  return 0;
}

}  // namespace vesk
