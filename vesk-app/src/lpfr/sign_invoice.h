// The signing flow: one validated request to one signed InvoiceResult, or a
// refusal. Called with the state mutex held for the whole call.
#ifndef VESK_LPFR_SIGN_INVOICE_H_
#define VESK_LPFR_SIGN_INVOICE_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "lib/invoice_request.h"
#include "lib/invoice_result.h"
#include "lpfr/journal.h"
#include "lpfr/journal_files.h"
#include "lpfr/secure_element.h"

namespace vesk {

struct SignError {
  enum class Kind { Fenced = 0, Invalid = 1, Code = 2, Storage = 3 };
  Kind kind = Kind::Fenced;
  std::vector<lpfr::FieldError> errors;  // Invalid
  TaxCoreCode code;                      // Code
  std::string text;                      // Storage

  static SignError fenced() { return {Kind::Fenced, {}, {}, {}}; }
  static SignError invalid(std::vector<lpfr::FieldError> e) { return {Kind::Invalid, std::move(e), {}, {}}; }
  static SignError with_code(TaxCoreCode c) { return {Kind::Code, {}, std::move(c), {}}; }
  static SignError storage(std::string t) { return {Kind::Storage, {}, {}, std::move(t)}; }
};

// The computer's clock, read once per signing (tests give a fixed one).
using SigningClock = std::function<std::chrono::system_clock::time_point()>;

// What the signing flow needs from the program around it, handed in by its
// caller. Each member may be empty: the system clock is read, no clock gate
// refuses, the data folder's free space is not checked, and a card receipt is
// handed to nobody.
struct SigningHooks {
  SigningClock clock;
  // Why card receipts are refused right now (the clock is too far off the
  // time server), or none.
  std::function<std::optional<std::string>()> clock_offset_error;
  // The bytes the data folder's file system can still take. Asked before the
  // element signs: a receipt whose records would not fit is refused while no
  // counter is spent. An error of asking lets the signing go on.
  std::function<std::expected<std::uintmax_t, std::error_code>()> free_space;
  // Called once the card has signed a receipt, before its journal line, with
  // its sign input and result (the QR picture not yet drawn), still under
  // the state mutex: keeps its audit data. Must not fail the receipt.
  std::function<void(const lpfr::InvoiceRequest& input, const lpfr::InvoiceResult& result)> card_receipt_signed;
  // Called once that receipt is journaled: wakes the service thread.
  std::function<void()> card_receipt_journaled;
};

// `request_id` is used exactly as given (trimmed by the handler, at most 32
// characters); none when the request carries no RequestId. With an id, a
// journaled request is answered from the journal and the fence book keeps
// the id from ever being signed twice. `journal` and `fences` are the data
// directory's files.
[[nodiscard]] std::expected<lpfr::InvoiceResult, SignError> sign_invoice(
    SecureElement& element, InvoiceJournal& journal, FenceBook& fences, const std::optional<std::string>& request_id,
    const lpfr::InvoiceRequest& request, const SigningHooks& hooks);

// The one clock reading of a signing: the UTC instant and the local offset
// in force then.
struct SigningInstant {
  std::int64_t seconds = 0;  // Unix seconds, whole
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;   // local offset from UTC, seconds east
};

SigningInstant signing_instant(std::chrono::system_clock::time_point now);

// "YYYY-MM-DDTHH:MM:SS+hh:mm" in the instant's offset, whole seconds.
std::string format_sdc_date_time(const SigningInstant& instant);

// "%d.%m.%Y. %H:%M:%S" in local time.
std::string format_receipt_time(const SigningInstant& instant);

// The first blank becomes "T"; a zone-less "%Y-%m-%dT%H:%M:%S[.f]" is read
// as local time (the earlier instant of a repeated hour) and written with
// its offset, whole seconds; a skipped local time and every other text stay
// as they are after the blank's replacement.
std::string normalize_issue_time(std::string_view text);

// The request with every item label replaced by the group's spelling.
// REQUIRES: every label is found in the group.
lpfr::InvoiceRequest build_sign_input(const lpfr::InvoiceRequest& request, const lpfr::TaxRateGroup& group);

// True when the referent's whole UTC second lies more than 60 s after the
// signing instant's; false when the referent did not parse.
bool referent_time_in_future(const std::optional<std::int64_t>& referent_seconds, const SigningInstant& instant);

// Passes a success through; a failure becomes Code, after an Abort mark for
// the id unless the code is "2220" (the card may have signed).
[[nodiscard]] std::expected<SignedInvoice, SignError> record_sign_failure(
    std::expected<SignedInvoice, TaxCoreCode> outcome, const std::optional<std::string>& request_id,
    FenceBook& fences);

// The two Cyrillic letters of invoiceCounterExtension.
std::string extension_to_string(lpfr::InvoiceType type, lpfr::TransactionType transaction);

// `base` followed by the URL-escaped base64 of the payload and its MD5
// digest; none without a base or when sdcDateTime does not parse.
std::optional<std::string> build_verification_url(const std::optional<std::string>& base,
                                                  const lpfr::InvoiceRequest& sign_input, std::string_view uid,
                                                  const SignedInvoice& signed_invoice,
                                                  std::string_view sdc_date_time);

SignError storage_error_from_io(const FileError& error);
std::optional<SignError> storage_error_from_optional_io(const std::optional<FileError>& error);

}  // namespace vesk

#endif  // VESK_LPFR_SIGN_INVOICE_H_
