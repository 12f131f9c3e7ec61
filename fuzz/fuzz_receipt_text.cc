// The receipt text of a request as the signing flow draws it: the request
// read and validated, its labels found in a tax-rate group and written as
// the group writes them, the tax per label computed, then the receipt drawn,
// once fiscal and once not. The taxpayer texts come from the request too, so
// that they carry arbitrary text. Besides not failing on any input:
//  - the receipt is valid UTF-8 (nothing is cut inside a character) and ends
//    with CR LF;
//  - a text cut into 40-character pieces comes back whole when they are
//    joined, and no piece is longer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "lib/invoice_request.h"
#include "lib/receipt_journal.h"
#include "lib/unicode.h"
#include "tax/tax_rates.h"

namespace {

lpfr::TaxRateGroup tax_rate_group() {
  lpfr::TaxRateGroup group;
  group.validFrom = "2020-01-01T00:00:00";
  group.groupId = 7;
  group.taxCategories = {
      {"О-ПДВ", 0, {{20, "Ђ"}}, 1},
      {"П-ПДВ", 0, {{10, "Е"}}, 2},
      {"Без ПДВ", 0, {{0, "Г"}, {0, "А"}}, 3},
      {"ПП", 1, {{5.5, "Ж"}}, 4},
      {"Такса", 2, {{12.25, "Б"}}, 5},
  };
  return group;
}

void check_pieces(std::string_view text) {
  std::string joined;
  for (const auto& piece : lpfr::split_lines_40(text)) {
    FUZZ_CHECK(lpfr::char_count(piece) <= 40);
    joined += piece;
  }
  FUZZ_CHECK(joined == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const lpfr::TaxRateGroup group = tax_rate_group();
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = lpfr::parse_invoice_request(body);
  if (!parsed) return 0;
  lpfr::InvoiceRequest input = *parsed;
  for (auto& item : input.items) {
    for (auto& label : item.labels) {
      auto found = lpfr::find_tax_rate(group.taxCategories, label);
      if (!found) return 0;  // refused before signing
      label = found->second->label;
    }
    check_pieces(item.name);
  }
  const std::vector<lpfr::TaxItem> tax_items = lpfr::compute_tax_items(input.items, group);
  const std::string receipt_time =
      lpfr::format_receipt_datetime(input.dateAndTimeOfIssue.value_or("2024-05-06T10:11:12+02:00"));
  const std::string tin = input.buyerCostCenterId.value_or("123456789");
  const std::string business = input.cashier.value_or("Пекара Клас доо");
  const std::string location = input.buyerId.value_or("Продавница 1");
  const std::string address = input.referentDocumentNumber.value_or("Булевар ослобођења 12");
  const std::string district = input.invoiceNumber.value_or("Нови Сад");
  for (bool non_fiscal : {false, true}) {
    const std::string receipt = lpfr::render_receipt_journal(lpfr::JournalInput{
        .taxpayer = {tin, business, location, address, district},
        .request = input,
        .taxItems = tax_items,
        .receiptTime = receipt_time,
        .invoiceNumber = "AB12CD34-AB12CD34-128",
        .invoiceCounter = "100/128ПП",
        .nonFiscal = non_fiscal});
    FUZZ_CHECK(lpfr::is_valid_utf8(receipt));
    FUZZ_CHECK(receipt.ends_with("\r\n"));
  }
  check_pieces(business);
  check_pieces(location);
  return 0;
}
