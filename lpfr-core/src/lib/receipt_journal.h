// The receipt text of a signed invoice: a 40-column receipt in Serbian
// Cyrillic that the invoicing client prints as it stands.
//
//   lpfr::JournalInput in{.taxpayer = {tp.tin, tp.businessName, tp.locationName,
//                                      tp.address, tp.district},
//                         .request = sign_input,
//                         .taxItems = tax_items,
//                         .receiptTime = "06.05.2024. 10:11:12",
//                         .invoiceNumber = "AAAA0000-AAAA0000-1",
//                         .invoiceCounter = "1/1ПП",
//                         .nonFiscal = element.is_simulator()};
//   std::string journal = lpfr::render_receipt_journal(in);
//
// Widths are counted in code points, never bytes. Every line of the receipt,
// the last one included, ends with CR LF. No function here fails, keeps state
// or touches a file; over-long values make longer or extra lines and are never
// cut off.
#ifndef LPFR_LIB_RECEIPT_JOURNAL_H_
#define LPFR_LIB_RECEIPT_JOURNAL_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/invoice_request.h"
#include "tax/tax_rates.h"

namespace lpfr {

// The five taxpayer texts of the secure element, in receipt order.
struct ReceiptTaxpayer {
  std::string_view tin;
  std::string_view businessName;
  std::string_view locationName;
  std::string_view address;
  std::string_view district;
};

// Everything the receipt is drawn from. The record borrows: every referenced
// object must remain live until render_receipt_journal returns.
struct JournalInput {
  ReceiptTaxpayer taxpayer;
  // The sign input: item labels already written as the tax-rate group writes them.
  const InvoiceRequest& request;
  std::span<const TaxItem> taxItems;
  // Signing time already formatted as "%d.%m.%Y. %H:%M:%S" in local time.
  std::string_view receiptTime;
  std::string_view invoiceNumber;
  std::string_view invoiceCounter;
  // True when the invoice was signed by the simulated secure element.
  bool nonFiscal = false;
};

// The whole receipt text.
[[nodiscard]] std::string render_receipt_journal(const JournalInput& input);

// An amount in 1/10000 units rounded to hundredths, halves away from zero,
// as "9.876,54"; a negative amount that rounds to 0,00 has no sign.
[[nodiscard]] std::string format_amount(std::int64_t amount);

// A label/value row: one 40-column line when both fit with at least one space
// between them, else the label on its own line followed by the value cut into
// 40-character pieces. Lines joined by CR LF, no line ending at the end.
[[nodiscard]] std::string receipt_row(std::string_view label, std::string_view value);

// Each 40-character piece of `text` centred in exactly 40 columns (the extra
// space of an odd remainder on the right), joined by CR LF.
[[nodiscard]] std::string centre_lines(std::string_view text);

// `text` cut into 40-character pieces, the last one shorter; CR and LF count
// as ordinary characters. An empty text gives one empty piece.
[[nodiscard]] std::vector<std::string> split_lines_40(std::string_view text);

// "2024-05-06T10:11:12+02:00" as "06.05.2024. 10:11:12", by fixed byte
// positions, the zone dropped and not applied. A text shorter than 19 bytes,
// or one whose positions fall inside multi-byte characters, is returned as is.
[[nodiscard]] std::string format_receipt_datetime(std::string_view text);

// An item quantity: a whole number as an integer ("3", "10000"), any other
// with three decimals rounded from the exact binary value, exact halves to
// even, and "," as the decimal mark ("1,500").
[[nodiscard]] std::string format_receipt_quantity(double quantity);

}  // namespace lpfr

#endif  // LPFR_LIB_RECEIPT_JOURNAL_H_
