/*
 * Checks the JSON form of a request by writing it out with write_json and comparing the whole
 * text, so key order, nulls and number formatting all count. A second conversion of the changed
 * request then looks at single keys.
 */
#include "lib/invoice_request_value.h"

#include <gtest/gtest.h>

#include "lib/json_write.h"

namespace lpfr {
namespace {

TEST(InvoiceRequestValue, TaxCoreForm) {
  InvoiceRequest r;
  r.dateAndTimeOfIssue = "2024-03-01T10:15:30";
  r.cashier = "Ана";
  r.invoiceType = InvoiceType::Advance;
  r.transactionType = TransactionType::Refund;
  r.payment = {{1000000, PaymentType::Card}};
  // The first item has no gtin and must give null. Its 628500 and 1257000 must come out as 62.85
  // and 125.7, and the whole quantity 2 as 2.0.
  r.items = {{std::nullopt, "Хлеб", 2, {"Ђ", "Е"}, 628500, 1257000}, {"12345678", "x", 0.5, {"А"}, 0, 0}};
  EXPECT_EQ(write_json(invoice_request_to_value(r)),
            R"({"buyerCostCenterId":null,"buyerId":null,"cashier":"Ана","dateAndTimeOfIssue":"2024-03-01T10:15:30",)"
            R"("invoiceNumber":null,"invoiceType":4,"items":[{"gtin":null,"labels":["Ђ","Е"],"name":"Хлеб",)"
            R"("quantity":2.0,"totalAmount":125.7,"unitPrice":62.85},{"gtin":"12345678","labels":["А"],"name":"x",)"
            R"("quantity":0.5,"totalAmount":0.0,"unitPrice":0.0}],"options":{"omitQRCodeGen":"0",)"
            R"("omitTextualRepresentation":"0"},"payment":[{"amount":100.0,"paymentType":2}],)"
            R"("referentDocumentDT":null,"referentDocumentNumber":null,"transactionType":1})");
  // The two flags differ so that a mix-up between them would show.
  r.options = {true, false};
  r.buyerId = "10:123";
  auto v = invoice_request_to_value(r);
  EXPECT_EQ(v["options"]["omitQRCodeGen"], "1");
  EXPECT_EQ(v["options"]["omitTextualRepresentation"], "0");
  EXPECT_EQ(v["buyerId"], "10:123");
}

}  // namespace
}  // namespace lpfr
