// The invoice request in TaxCore's JSON form, as the audit data carries the
// signed request: every key present (an absent text as null), amounts in
// currency units as doubles, enum fields as their numbers, the options as
// the texts "1"/"0". Keys come out sorted (nlohmann::json).
#ifndef LPFR_LIB_INVOICE_REQUEST_VALUE_H_
#define LPFR_LIB_INVOICE_REQUEST_VALUE_H_

#include <nlohmann/json.hpp>

#include "lib/invoice_request.h"

namespace lpfr {

nlohmann::json invoice_request_to_value(const InvoiceRequest& request);

}  // namespace lpfr

#endif  // LPFR_LIB_INVOICE_REQUEST_VALUE_H_
