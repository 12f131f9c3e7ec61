/*
 * Builds the JSON value of an invoice request by copying its fields into a new object. The payment
 * and item lists are assembled first as separate arrays and then moved in, while optional texts
 * pass through text_or_null and amounts through money. The request itself is only read.
 */
#include "lib/invoice_request_value.h"

#include "lib/invoice_result_json.h"

namespace lpfr {
namespace {

nlohmann::json text_or_null(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// Amounts are integers in ten-thousandths of a unit, so 628500 becomes 62.85 and 0 becomes 0.0.
nlohmann::json money(std::int64_t amount) { return json_double<nlohmann::json>(static_cast<double>(amount) / 10000.0); }

}  // namespace

nlohmann::json invoice_request_to_value(const InvoiceRequest& request) {
  // Started as an explicit array so that a request without payments gives [] and not null.
  nlohmann::json payments = nlohmann::json::array();
  for (const Payment& p : request.payment) {
    payments.push_back({{"amount", money(p.amount)}, {"paymentType", static_cast<int>(p.paymentType)}});
  }
  nlohmann::json items = nlohmann::json::array();
  for (const InvoiceItem& item : request.items) {
    // Each inner pair starts with a string, so nlohmann::json turns the braces into an object, not
    // a nested array.
    items.push_back({{"gtin", text_or_null(item.gtin)},
                     {"name", item.name},
                     {"quantity", json_double<nlohmann::json>(item.quantity)},
                     {"labels", item.labels},
                     {"unitPrice", money(item.unitPrice)},
                     {"totalAmount", money(item.totalAmount)}});
  }
  nlohmann::json out = nlohmann::json::object();
  out["dateAndTimeOfIssue"] = text_or_null(request.dateAndTimeOfIssue);
  out["cashier"] = text_or_null(request.cashier);
  out["buyerId"] = text_or_null(request.buyerId);
  out["buyerCostCenterId"] = text_or_null(request.buyerCostCenterId);
  out["invoiceType"] = static_cast<int>(request.invoiceType);
  out["transactionType"] = static_cast<int>(request.transactionType);
  out["payment"] = std::move(payments);
  out["invoiceNumber"] = text_or_null(request.invoiceNumber);
  out["referentDocumentNumber"] = text_or_null(request.referentDocumentNumber);
  out["referentDocumentDT"] = text_or_null(request.referentDocumentDT);
  out["options"] = {{"omitQRCodeGen", request.options.omitQRCodeGen ? "1" : "0"},
                    {"omitTextualRepresentation", request.options.omitTextualRepresentation ? "1" : "0"}};
  out["items"] = std::move(items);
  return out;
}

}  // namespace lpfr
