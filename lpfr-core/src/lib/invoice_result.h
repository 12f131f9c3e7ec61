// The signed invoice result, as the API returns it and the journal keeps it.
#ifndef LPFR_LIB_INVOICE_RESULT_H_
#define LPFR_LIB_INVOICE_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tax/tax_rates.h"

namespace lpfr {

// Plain data for one signed result, filled and read member by member by the JSON code. The two
// optional texts keep absent apart from empty, and the numbers start at zero. The defaulted
// comparison covers all members, doubles included, so a result that is written and read back must
// match exactly to compare equal.
struct InvoiceResult {
  std::string requestedBy;
  std::string sdcDateTime;
  std::string invoiceCounter;
  std::string invoiceCounterExtension;
  std::string invoiceNumber;
  std::vector<TaxItem> taxItems;
  std::string verificationUrl;
  std::optional<std::string> verificationQRCode;
  std::optional<std::string> journal;
  std::string messages;
  std::string signedBy;
  std::string encryptedInternalData;
  std::string signature;
  std::uint32_t totalCounter = 0;
  std::uint32_t transactionTypeCounter = 0;
  double totalAmount = 0;
  std::int64_t taxGroupRevision = 0;
  std::string businessName;
  std::string tin;
  std::string locationName;
  std::string address;
  std::string district;
  std::string mrc;
  bool operator==(const InvoiceResult&) const = default;
};

}  // namespace lpfr

#endif  // LPFR_LIB_INVOICE_RESULT_H_
