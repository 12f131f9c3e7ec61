#include "lpfr/sign_invoice.h"

#include <array>

#include "base/error_log.h"
#include "lib/base64.h"
#include "lib/field_readers.h"
#include "lib/invoice_request_value.h"
#include "lib/json_write.h"
#include "lib/receipt_journal.h"
#include "lib/rfc3339.h"
#include "lpfr/digest.h"
#include "platform/time/local_time.h"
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
                                                            FenceBook& fences) {
  if (outcome) return std::move(*outcome);
  if (request_id && outcome.error() != "2220") {
    // The element refused before signing: the id is free again. When the
    // mark cannot be written the id merely stays unsettled.
    (void)fences.append(FenceMark::Abort, *request_id);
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

namespace {

// A journaled id is answered from the journal (the replay); a fenced or
// unsettled one is refused before anything else is looked at. Nothing: the
// id is new and may be signed.
std::expected<std::optional<lpfr::InvoiceResult>, SignError> settle_known_id(InvoiceJournal& journal,
                                                                              FenceBook& fences,
                                                                              const std::string& request_id) {
  auto found = journal.find(request_id);
  if (!found) return std::unexpected(storage_error_from_io(found.error()));
  if (*found) return std::move(**found);
  auto fence = fences.state(request_id);
  if (!fence) return std::unexpected(storage_error_from_io(fence.error()));
  if (fence->fenced) return std::unexpected(SignError::fenced());
  if (fence->balance > 0) return std::unexpected(storage_error_from_io(unsettled_request_error(request_id)));
  return std::nullopt;
}

// A card signs only while the computer's clock is near the time server's
// and not behind the last receipt, which would make receipts run backwards
// in time. An unreadable journal or time skips the second check.
std::optional<SignError> check_card_clock(InvoiceJournal& journal, const SigningInstant& now,
                                          const SigningHooks& hooks) {
  if (hooks.clock_offset_error) {
    if (auto why = hooks.clock_offset_error()) {
      log_error("card: not signing: " + *why);
      return SignError::with_code("2400");
    }
  }
  auto last = journal.last_sdc_date_time();
  if (!last || !*last) return std::nullopt;
  auto last_time = lpfr::parse_rfc3339(**last);
  if (!last_time || now.seconds >= last_time->seconds) return std::nullopt;
  log_error("card: not signing: the computer's clock (" + lpfr::format_rfc3339(now.seconds, now.nanos, now.offset) +
            ") is before the last receipt (" +
            lpfr::format_rfc3339(last_time->seconds, last_time->nanos, last_time->offset, ' ', " ") + ")");
  return SignError::with_code("2400");
}

// Everything the element's signature and the receipt are built from.
struct SignPlan {
  std::string sdc_date_time;
  lpfr::TaxRateGroup group;
  lpfr::InvoiceRequest input;  // labels as the group spells them
  Taxpayer taxpayer;
  std::string uid;
};

// The tax-rate group (at the referent document's time when the request
// names one, else at the signing instant), every label found in it, a
// referent time not in the future, and the element's taxpayer and uid.
std::expected<SignPlan, SignError> plan_signing(SecureElement& element, const lpfr::InvoiceRequest& request,
                                                const SigningInstant& now) {
  SignPlan plan;
  plan.sdc_date_time = format_sdc_date_time(now);

  auto groups = element.tax_rates();
  if (!groups) return std::unexpected(SignError::with_code(std::move(groups.error())));
  const std::string group_time = request.referentDocumentNumber && request.referentDocumentDT
                                     ? normalize_issue_time(*request.referentDocumentDT)
                                     : plan.sdc_date_time;
  const lpfr::TaxRateGroup* group = lpfr::select_tax_rate_group(*groups, group_time);
  if (group == nullptr) return std::unexpected(SignError::with_code("2400"));

  // As many label errors as a refused body gets at most, the first ones.
  lpfr::FieldErrors label_errors;
  for (std::size_t i = 0; i < request.items.size() && !label_errors.full(); ++i) {
    const auto& labels = request.items[i].labels;
    for (std::size_t j = 0; j < labels.size() && !label_errors.full(); ++j) {
      if (!lpfr::find_tax_rate(group->taxCategories, labels[j])) {
        label_errors.push_back(lpfr::field_error(lpfr::PropertyPath::label(i, j).text(), "2310"));
      }
    }
  }
  if (!label_errors.empty()) return std::unexpected(SignError::invalid(std::move(label_errors).take()));

  if (request.referentDocumentDT) {
    const auto referent = lpfr::parse_rfc3339(normalize_issue_time(*request.referentDocumentDT));
    std::optional<std::int64_t> referent_seconds;
    if (referent) referent_seconds = referent->seconds;
    if (referent_time_in_future(referent_seconds, now)) {
      return std::unexpected(SignError::invalid({{"referentDocumentDT", {"2804"}}}));
    }
  }

  plan.input = build_sign_input(request, *group);
  plan.group = *group;

  auto taxpayer = element.taxpayer();
  if (!taxpayer) return std::unexpected(SignError::with_code(std::move(taxpayer.error())));
  plan.taxpayer = std::move(*taxpayer);
  auto uid = element.uid();
  if (!uid) return std::unexpected(SignError::with_code(std::move(uid.error())));
  plan.uid = std::move(*uid);
  return plan;
}

// Whether the data folder can take what a receipt leaves there: the Sign
// mark, the journal line and the audit record. Each holds the items once or
// twice (as requested and in the receipt text) besides the QR image and the
// card's data; the margin keeps room for the logs and the file system's own
// blocks. A refusal is the error of an append to a full disk, given before
// anything is marked or signed.
std::optional<SignError> check_free_space(const std::filesystem::path& data_dir, const lpfr::InvoiceRequest& input,
                                          const SigningHooks& hooks) {
  if (!hooks.free_space) return std::nullopt;
  constexpr std::uintmax_t kReceiptFixed = 128 * 1024;
  constexpr std::uintmax_t kMargin = 1024 * 1024;
  const auto free = hooks.free_space();
  if (!free) return std::nullopt;  // the appends will tell
  const std::uintmax_t items = lpfr::write_json(lpfr::invoice_request_to_value(input)).size();
  if (*free >= kMargin + kReceiptFixed + 4 * items) return std::nullopt;
  return storage_error_from_io(data_dir.string() + ": " +
                               std::make_error_code(std::errc::no_space_on_device).message());
}

// The receipt of a signed invoice: counters, taxes, receipt text, the
// verification URL (built before, so that its picture can be drawn
// meanwhile; the picture itself is not set here), the taxpayer's texts.
lpfr::InvoiceResult assemble_result(SecureElement& element, const SignPlan& plan, const SignedInvoice& signed_invoice,
                                    const SigningInstant& now, std::string verification_url) {
  const lpfr::InvoiceRequest& input = plan.input;
  const Taxpayer& taxpayer = plan.taxpayer;
  const std::string& uid = plan.uid;
  lpfr::InvoiceResult result;
  result.invoiceCounterExtension = extension_to_string(input.invoiceType, input.transactionType);
  result.taxItems = lpfr::compute_tax_items(input.items, plan.group);
  result.invoiceNumber = uid + "-" + uid + "-" + std::to_string(signed_invoice.totalCounter);
  result.invoiceCounter = std::to_string(signed_invoice.transactionTypeCounter) + "/" +
                          std::to_string(signed_invoice.totalCounter) + result.invoiceCounterExtension;
  std::string journal = lpfr::render_receipt_journal(lpfr::JournalInput{
      .taxpayer = {taxpayer.tin, taxpayer.businessName, taxpayer.locationName, taxpayer.address, taxpayer.district},
      .request = input,
      .taxItems = result.taxItems,
      .receiptTime = format_receipt_time(now),
      .invoiceNumber = result.invoiceNumber,
      .invoiceCounter = result.invoiceCounter,
      .nonFiscal = element.is_simulator()});
  result.requestedBy = uid;
  result.sdcDateTime = plan.sdc_date_time;
  result.verificationUrl = std::move(verification_url);
  if (!input.options.omitTextualRepresentation) result.journal = std::move(journal);
  result.messages = "Success";
  result.signedBy = uid;
  result.encryptedInternalData = lpfr::base64_encode(signed_invoice.encryptedInternalData);
  result.signature = lpfr::base64_encode(signed_invoice.signature);
  result.totalCounter = signed_invoice.totalCounter;
  result.transactionTypeCounter = signed_invoice.transactionTypeCounter;
  result.totalAmount = static_cast<double>(total_amount(input)) / 10000.0;
  result.taxGroupRevision = plan.group.groupId;
  result.businessName = taxpayer.businessName;
  result.tin = taxpayer.tin;
  result.locationName = taxpayer.locationName;
  result.address = taxpayer.address;
  result.district = taxpayer.district;
  result.mrc = element.mrc();
  return result;
}

}  // namespace

std::expected<lpfr::InvoiceResult, SignError> sign_invoice(SecureElement& element, InvoiceJournal& journal,
                                                           FenceBook& fences,
                                                           const std::optional<std::string>& request_id,
                                                           const lpfr::InvoiceRequest& request,
                                                           const SigningHooks& hooks) {
  if (request_id) {
    auto known = settle_known_id(journal, fences, *request_id);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) return std::move(**known);
  }

  // A card pulled out since its last use shows in the signing itself (and
  // its Abort mark): asking it before would cost a transaction a receipt.
  element.defer_presence_check();
  if (auto code = element.pin_state()) return std::unexpected(SignError::with_code(std::move(*code)));

  const SigningInstant now = signing_instant(hooks.clock ? hooks.clock() : std::chrono::system_clock::now());
  const bool is_card = element.as_card() != nullptr;
  if (is_card) {
    if (auto refused = check_card_clock(journal, now, hooks)) return std::unexpected(std::move(*refused));
  }

  auto plan = plan_signing(element, request, now);
  if (!plan) return std::unexpected(std::move(plan.error()));

  if (auto full = check_free_space(journal.data_dir(), plan->input, hooks)) return std::unexpected(std::move(*full));

  // From this mark on the id counts as possibly signed until its receipt is
  // journaled (or the element refused and an Abort mark follows).
  if (request_id) {
    if (auto marked = fences.append(FenceMark::Sign, *request_id); !marked) {
      return std::unexpected(storage_error_from_io(marked.error()));
    }
  }

  auto signed_invoice =
      record_sign_failure(element.sign(plan->input, plan->group, plan->sdc_date_time), request_id, fences);
  if (!signed_invoice) return std::unexpected(std::move(signed_invoice.error()));

  // The QR picture, which only the journal line and the reply carry, is
  // drawn on another thread while the rest of the receipt is put together
  // and the audit record written.
  std::string url = build_verification_url(element.verification_url_base(), plan->input, plan->uid, *signed_invoice,
                                           plan->sdc_date_time)
                        .value_or("");
  QrDrawing drawing(plan->input.options.omitQRCodeGen ? std::string() : url);
  lpfr::InvoiceResult result = assemble_result(element, *plan, *signed_invoice, now, std::move(url));

  // The audit record goes before the journal line: a crash between the two
  // then leaves TaxCore's copy of a receipt the card has counted (and the id
  // unsettled) rather than a journaled receipt TaxCore would never see.
  if (is_card && hooks.card_receipt_signed) hooks.card_receipt_signed(plan->input, result);
  result.verificationQRCode = drawing.take();

  // A receipt the element counted but the journal lost: the Sign mark stays,
  // so the id is refused as unsettled from now on.
  if (auto appended = journal.append(request_id.value_or(""), result); !appended) {
    return std::unexpected(storage_error_from_io(appended.error()));
  }

  if (is_card && hooks.card_receipt_journaled) hooks.card_receipt_journaled();
  return result;
}

}  // namespace vesk
