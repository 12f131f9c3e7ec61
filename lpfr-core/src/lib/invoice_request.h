// The validated invoice request of the local API and its validation.
//
//   auto parsed = lpfr::parse_invoice_request(body);
//   if (!parsed) return validation_error(parsed.error());   // list of FieldError
//   const lpfr::InvoiceRequest& request = *parsed;
//
// Money is held as signed 64-bit integers in units of 1/10000 of the currency.
#ifndef LPFR_LIB_INVOICE_REQUEST_H_
#define LPFR_LIB_INVOICE_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lpfr {

enum class InvoiceType : std::uint8_t { Normal = 0, ProForma = 1, Copy = 2, Training = 3, Advance = 4 };
enum class TransactionType : std::uint8_t { Sale = 0, Refund = 1 };
enum class PaymentType : std::uint8_t {
  Other = 0, Cash = 1, Card = 2, Check = 3, WireTransfer = 4, Voucher = 5, MobileMoney = 6
};

struct Payment {
  std::int64_t amount = 0;  // 1/10000 units
  PaymentType paymentType = PaymentType::Other;
  bool operator==(const Payment&) const = default;
};

struct InvoiceItem {
  std::optional<std::string> gtin;
  std::string name;
  double quantity = 0;
  std::vector<std::string> labels;
  std::int64_t unitPrice = 0;    // 1/10000 units, a whole number of hundredths
  std::int64_t totalAmount = 0;  // 1/10000 units, a whole number of hundredths
  bool operator==(const InvoiceItem&) const = default;
};

struct InvoiceOptions {
  bool omitQRCodeGen = false;
  bool omitTextualRepresentation = false;
  bool operator==(const InvoiceOptions&) const = default;
};

struct InvoiceRequest {
  std::optional<std::string> dateAndTimeOfIssue;
  std::optional<std::string> cashier;
  std::optional<std::string> buyerId;
  std::optional<std::string> buyerCostCenterId;
  InvoiceType invoiceType = InvoiceType::Normal;
  TransactionType transactionType = TransactionType::Sale;
  std::vector<Payment> payment;
  std::optional<std::string> invoiceNumber;
  std::optional<std::string> referentDocumentNumber;
  std::optional<std::string> referentDocumentDT;
  InvoiceOptions options;
  std::vector<InvoiceItem> items;
  bool operator==(const InvoiceRequest&) const = default;
};

// One validation error: the property path ("items[0].labels[1]", "" for the
// body as a whole) and its TaxCore codes ("2800", ...).
struct FieldError {
  std::string property;
  std::vector<std::string> errors;
  bool operator==(const FieldError&) const = default;
};

// The longest list of validation errors one body gets. The list is the first
// part of the whole one, in the order the fields are read: enough for a till
// to mend its body, while a body of 1 MiB of bad entries (hundreds of
// thousands of errors) costs no more than one of a hundred to read and to
// answer.
inline constexpr std::size_t kMaxFieldErrors = 100;

// Reads and validates the body of POST /api/v3/invoices. Never throws; every
// malformed body ends in the FieldError list: at most one error per property,
// the first kMaxFieldErrors in the order gathered (reading stops there).
[[nodiscard]] std::expected<InvoiceRequest, std::vector<FieldError>>
parse_invoice_request(std::string_view body);

// Names used on the wire (lower case) and in messages.
std::string_view invoice_type_name(InvoiceType t);
std::string_view transaction_type_name(TransactionType t);
std::string_view payment_type_name(PaymentType t);

}  // namespace lpfr

#endif  // LPFR_LIB_INVOICE_REQUEST_H_
