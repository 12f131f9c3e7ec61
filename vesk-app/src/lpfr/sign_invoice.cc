#include "lpfr/sign_invoice.h"

#include <array>

#include "api/error_log.h"
#include "audit/audit_data.h"
#include "audit/audit_wake.h"
#include "audit/clock_gate.h"
#include "card/card.h"
#include "lib/base64.h"
#include "lib/receipt_journal.h"
#include "lib/rfc3339.h"
#include "lpfr/digest.h"
#include "platform/local_time.h"
#include "qr/verification_qr.h"
#include "tax/datetime.h"
#include "tax/tax_rates.h"

namespace vesk {
namespace {

// Local wall-clock seconds (counted as if UTC) of a zone-less
// "YYYY-MM-DDTHH:MM:SS[.f]"; none for any other text.
std::optional<std::int64_t> parse_local_date_time(std::string_view text) {
  // Borrow the zoned reader with a "Z" behind the text: the local seconds are
  // then the UTC seconds it gives.
  if (text.size() < 19 || text[10] != 'T') return std::nullopt;
  for (char c : text) {
    if (c == 'Z' || c == 'z' || c == '+' || c == ' ' || c == 't') return std::nullopt;
  }
  if (text.find('-', 10) != std::string_view::npos) return std::nullopt;
  auto t = lpfr::parse_rfc3339(std::string(text) + "Z");
  if (!t) return std::nullopt;
  return t->seconds;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::int64_t total_amount(const lpfr::InvoiceRequest& request) {
  std::int64_t sum = 0;
  for (const auto& item : request.items) sum += item.totalAmount;
  return sum;
}

}  // namespace

SigningInstant signing_instant(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  const auto whole = std::chrono::floor<std::chrono::seconds>(since);
  SigningInstant instant;
  instant.seconds = whole.count();
  instant.nanos = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole).count());
  instant.offset = utc_offset_seconds(instant.seconds);
  return instant;
}

std::string format_sdc_date_time(const SigningInstant& instant) {
  return lpfr::format_rfc3339(instant.seconds, 0, instant.offset);
}

std::string format_receipt_time(const SigningInstant& instant) {
  // Same reading, same offset: the receipt shows the sdcDateTime's wall clock.
  return lpfr::format_receipt_datetime(format_sdc_date_time(instant));
}

std::string normalize_issue_time(std::string_view text) {
  std::string out(text);
  if (auto blank = out.find(' '); blank != std::string::npos) out[blank] = 'T';
  const auto local = parse_local_date_time(out);
  if (!local) return out;
  const auto instant = local_to_unix_seconds(*local);
  if (!instant) return out;  // a local time the clock skipped
  return lpfr::format_rfc3339(*instant, 0, utc_offset_seconds(*instant));
}

lpfr::InvoiceRequest build_sign_input(const lpfr::InvoiceRequest& request, const lpfr::TaxRateGroup& group) {
  lpfr::InvoiceRequest input = request;
  for (auto& item : input.items) {
    for (auto& label : item.labels) {
      if (auto found = lpfr::find_tax_rate(group.taxCategories, label)) label = found->second->label;
    }
  }
  return input;
}

bool referent_time_in_future(const std::optional<std::int64_t>& referent_seconds, const SigningInstant& instant) {
  return referent_seconds && *referent_seconds > instant.seconds + 60;
}

std::expected<SignedInvoice, SignError> record_sign_failure(std::expected<SignedInvoice, TaxCoreCode> outcome,
                                                            const std::optional<std::string>& request_id,
                                                            const std::filesystem::path& data_dir) {
  if (outcome) return std::move(*outcome);
  if (request_id && outcome.error() != "2220") {
    // The element refused before signing: the id is free again. When the
    // mark cannot be written the id merely stays unsettled.
    (void)append_fence_mark(data_dir, FenceMark::Abort, *request_id);
  }
  return std::unexpected(SignError::with_code(std::move(outcome.error())));
}

std::string extension_to_string(lpfr::InvoiceType type, lpfr::TransactionType transaction) {
  static constexpr std::array<std::array<const char*, 2>, 5> kTable{{
      {"ПП", "ПР"},
      {"РП", "РР"},
      {"КП", "КР"},
      {"ОП", "ОР"},
      {"АП", "АР"},
  }};
  return kTable.at(static_cast<std::size_t>(type)).at(static_cast<std::size_t>(transaction));
}

std::optional<std::string> build_verification_url(const std::optional<std::string>& base,
                                                  const lpfr::InvoiceRequest& sign_input, std::string_view uid,
                                                  const SignedInvoice& signed_invoice,
                                                  std::string_view sdc_date_time) {
  if (!base) return std::nullopt;
  const auto seconds = lpfr::parse_datetime(sdc_date_time);
  if (!seconds) return std::nullopt;
  std::vector<std::uint8_t> payload;
  payload.push_back(3);
  payload.insert(payload.end(), uid.begin(), uid.end());
  payload.insert(payload.end(), uid.begin(), uid.end());
  put_le(payload, signed_invoice.totalCounter, 4);
  put_le(payload, signed_invoice.transactionTypeCounter, 4);
  put_le(payload, static_cast<std::uint64_t>(total_amount(sign_input)), 8);
  put_be(payload, static_cast<std::uint64_t>(*seconds * 1000), 8);
  payload.push_back(static_cast<std::uint8_t>(sign_input.invoiceType));
  payload.push_back(static_cast<std::uint8_t>(sign_input.transactionType));
  const std::string buyer = sign_input.buyerId.value_or("");
  payload.push_back(static_cast<std::uint8_t>(buyer.size()));
  payload.insert(payload.end(), buyer.begin(), buyer.end());
  payload.insert(payload.end(), signed_invoice.encryptedInternalData.begin(),
                 signed_invoice.encryptedInternalData.end());
  payload.insert(payload.end(), signed_invoice.signature.begin(), signed_invoice.signature.end());
  const auto md5 = md5_digest(payload);
  payload.insert(payload.end(), md5.begin(), md5.end());

  std::string url = *base;
  for (char c : lpfr::base64_encode(payload)) {
    switch (c) {
      case '+':
        url += "%2B";
        break;
      case '/':
        url += "%2F";
        break;
      case '=':
        url += "%3D";
        break;
      default:
        url.push_back(c);
    }
  }
  return url;
}

SignError storage_error_from_io(const FileError& error) { return SignError::storage(error); }

std::optional<SignError> storage_error_from_optional_io(const std::optional<FileError>& error) {
  if (!error) return std::nullopt;
  return storage_error_from_io(*error);
}

std::expected<lpfr::InvoiceResult, SignError> sign_invoice(SecureElement& element,
                                                           const std::filesystem::path& data_dir,
                                                           const std::optional<std::string>& request_id,
                                                           const lpfr::InvoiceRequest& request) {
  return sign_invoice_with_clock(element, data_dir, request_id, request,
                                 [] { return std::chrono::system_clock::now(); });
}

std::expected<lpfr::InvoiceResult, SignError> sign_invoice_with_clock(SecureElement& element,
                                                                      const std::filesystem::path& data_dir,
                                                                      const std::optional<std::string>& request_id,
                                                                      const lpfr::InvoiceRequest& request,
                                                                      const SigningClock& clock) {
  // 1-2: a journaled id is answered from the journal; a fenced or unsettled
  // one is refused before anything else is looked at.
  if (request_id) {
    auto found = find_journal_record(data_dir, *request_id);
    if (!found) return std::unexpected(storage_error_from_io(found.error()));
    if (*found) return std::move(**found);
    auto fence = read_fence_state(data_dir, *request_id);
    if (!fence) return std::unexpected(storage_error_from_io(fence.error()));
    if (fence->fenced) return std::unexpected(SignError::fenced());
    if (fence->balance > 0) return std::unexpected(storage_error_from_io(unsettled_request_error(*request_id)));
  }

  if (auto code = element.pin_state()) return std::unexpected(SignError::with_code(std::move(*code)));

  const SigningInstant now = signing_instant(clock());

  if (element.as_card() != nullptr) {
    if (auto why = clock_offset_error()) {
      log_error("card: not signing: " + *why);
      return std::unexpected(SignError::with_code("2400"));
    }
    // A clock set back behind the last receipt would make receipts run
    // backwards in time. An unreadable journal or time skips the check.
    if (auto last = last_journal_record(data_dir); last && *last) {
      if (auto last_time = lpfr::parse_rfc3339((*last)->result.sdcDateTime); last_time && now.seconds < last_time->seconds) {
        log_error("card: not signing: the computer's clock (" + lpfr::format_rfc3339(now.seconds, now.nanos, now.offset) +
                  ") is before the last receipt (" +
                  lpfr::format_rfc3339(last_time->seconds, last_time->nanos, last_time->offset, ' ', " ") + ")");
        return std::unexpected(SignError::with_code("2400"));
      }
    }
  }

  const std::string sdc_date_time = format_sdc_date_time(now);

  auto groups = element.tax_rates();
  if (!groups) return std::unexpected(SignError::with_code(std::move(groups.error())));
  const std::string group_time = request.referentDocumentNumber && request.referentDocumentDT
                                     ? normalize_issue_time(*request.referentDocumentDT)
                                     : sdc_date_time;
  const lpfr::TaxRateGroup* group = lpfr::select_tax_rate_group(*groups, group_time);
  if (group == nullptr) return std::unexpected(SignError::with_code("2400"));

  std::vector<lpfr::FieldError> label_errors;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const auto& labels = request.items[i].labels;
    for (std::size_t j = 0; j < labels.size(); ++j) {
      if (!lpfr::find_tax_rate(group->taxCategories, labels[j])) {
        label_errors.push_back({"items[" + std::to_string(i) + "].labels[" + std::to_string(j) + "]", {"2310"}});
      }
    }
  }
  if (!label_errors.empty()) return std::unexpected(SignError::invalid(std::move(label_errors)));

  if (request.referentDocumentDT) {
    const auto referent = lpfr::parse_rfc3339(normalize_issue_time(*request.referentDocumentDT));
    std::optional<std::int64_t> referent_seconds;
    if (referent) referent_seconds = referent->seconds;
    if (referent_time_in_future(referent_seconds, now)) {
      return std::unexpected(SignError::invalid({{"referentDocumentDT", {"2804"}}}));
    }
  }

  const lpfr::InvoiceRequest input = build_sign_input(request, *group);

  auto taxpayer = element.taxpayer();
  if (!taxpayer) return std::unexpected(SignError::with_code(std::move(taxpayer.error())));
  auto uid = element.uid();
  if (!uid) return std::unexpected(SignError::with_code(std::move(uid.error())));

  // From this mark on the id counts as possibly signed until its receipt is
  // journaled (or the element refused and an Abort mark follows).
  if (request_id) {
    if (auto marked = append_fence_mark(data_dir, FenceMark::Sign, *request_id); !marked) {
      return std::unexpected(storage_error_from_io(marked.error()));
    }
  }

  auto signed_invoice = record_sign_failure(element.sign(input, sdc_date_time), request_id, data_dir);
  if (!signed_invoice) return std::unexpected(std::move(signed_invoice.error()));

  lpfr::InvoiceResult result;
  result.invoiceCounterExtension = extension_to_string(input.invoiceType, input.transactionType);
  result.taxItems = lpfr::compute_tax_items(input.items, *group);
  result.invoiceNumber = *uid + "-" + *uid + "-" + std::to_string(signed_invoice->totalCounter);
  result.invoiceCounter = std::to_string(signed_invoice->transactionTypeCounter) + "/" +
                          std::to_string(signed_invoice->totalCounter) + result.invoiceCounterExtension;
  const std::string receipt_time = format_receipt_time(now);
  std::string journal = lpfr::render_receipt_journal(lpfr::JournalInput{
      .taxpayer = {taxpayer->tin, taxpayer->businessName, taxpayer->locationName, taxpayer->address,
                   taxpayer->district},
      .request = input,
      .taxItems = result.taxItems,
      .receiptTime = receipt_time,
      .invoiceNumber = result.invoiceNumber,
      .invoiceCounter = result.invoiceCounter,
      .nonFiscal = element.is_simulator()});
  result.requestedBy = *uid;
  result.sdcDateTime = sdc_date_time;
  result.verificationUrl =
      build_verification_url(element.verification_url_base(), input, *uid, *signed_invoice, sdc_date_time)
          .value_or("");
  if (!input.options.omitQRCodeGen && !result.verificationUrl.empty()) {
    result.verificationQRCode = render_verification_qr(result.verificationUrl);
  }
  if (!input.options.omitTextualRepresentation) result.journal = std::move(journal);
  result.messages = "Success";
  result.signedBy = *uid;
  result.encryptedInternalData = lpfr::base64_encode(signed_invoice->encryptedInternalData);
  result.signature = lpfr::base64_encode(signed_invoice->signature);
  result.totalCounter = signed_invoice->totalCounter;
  result.transactionTypeCounter = signed_invoice->transactionTypeCounter;
  result.totalAmount = static_cast<double>(total_amount(input)) / 10000.0;
  result.taxGroupRevision = group->groupId;
  result.businessName = taxpayer->businessName;
  result.tin = taxpayer->tin;
  result.locationName = taxpayer->locationName;
  result.address = taxpayer->address;
  result.district = taxpayer->district;
  Card* card = element.as_card();
  result.mrc = card != nullptr ? card->mrc() : "";

  // A receipt the element counted but the journal lost: the Sign mark stays,
  // so the id is refused as unsettled from now on.
  if (auto appended = append_journal_record(data_dir, request_id.value_or(""), result); !appended) {
    return std::unexpected(storage_error_from_io(appended.error()));
  }

  if (card != nullptr) {
    keep_audit_data(data_dir, input, result);
    wake_audit();
  }
  return result;
}

}  // namespace vesk
