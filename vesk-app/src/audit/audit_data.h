// The audit record of a card receipt, kept in audit/unsealed of the data
// directory until sealing turns it into a package for TaxCore.
//
//   keep_audit_data(data_dir, sign_input, result);   // before the journal line
//   ...                                               // the journal line
//   wake_audit();
//
// The file "{invoiceNumber}.json" holds one compact object {"request",
// "result"} with every object's keys sorted; the result's sdcDateTime is in
// UTC ("...Z") and its verificationQRCode null.
#ifndef VESK_AUDIT_AUDIT_DATA_H_
#define VESK_AUDIT_AUDIT_DATA_H_

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/invoice_request.h"
#include "lib/invoice_result.h"

namespace vesk {

// The record as written. Never fails.
nlohmann::json audit_data_value(const lpfr::InvoiceRequest& request, const lpfr::InvoiceResult& result);

// Writes the record, replacing an earlier file of the same name. A failure is
// only logged ("audit: could not keep the audit data: ..."): the receipt
// stands whatever happens here. Called with the state mutex held.
void keep_audit_data(const std::filesystem::path& data_dir, const lpfr::InvoiceRequest& request,
                     const lpfr::InvoiceResult& result);

}  // namespace vesk

#endif  // VESK_AUDIT_AUDIT_DATA_H_
