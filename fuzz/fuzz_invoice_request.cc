// Reading and validating the body of an invoice request. Besides not
// failing on any input:
//  - a refused body names each property once, each with at least one code,
//    and at most kMaxFieldErrors of them;
//  - an accepted request has items and payments, and its prices and totals
//    are whole hundredths;
//  - an accepted request can be written in the form the audit data carries.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "lib/invoice_request.h"
#include "lib/invoice_request_value.h"
#include "lib/json_write.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = lpfr::parse_invoice_request(body);
  if (!request) {
    FUZZ_CHECK(!request.error().empty());
    FUZZ_CHECK(request.error().size() <= lpfr::kMaxFieldErrors);
    std::set<std::string> properties;
    for (const auto& error : request.error()) {
      FUZZ_CHECK(properties.insert(error.property).second);
      FUZZ_CHECK(!error.errors.empty());
    }
    return 0;
  }
  FUZZ_CHECK(!request->items.empty());
  FUZZ_CHECK(!request->payment.empty());
  for (const auto& item : request->items) {
    FUZZ_CHECK(item.unitPrice % 100 == 0);
    FUZZ_CHECK(item.totalAmount % 100 == 0);
  }
  (void)lpfr::invoice_type_name(request->invoiceType);
  (void)lpfr::transaction_type_name(request->transactionType);
  for (const auto& payment : request->payment) (void)lpfr::payment_type_name(payment.paymentType);
  (void)lpfr::write_json(lpfr::invoice_request_to_value(*request));
  return 0;
}
