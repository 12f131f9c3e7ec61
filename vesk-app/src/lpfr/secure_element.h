// The one interface through which the program uses its secure element: the
// TaxCore smart card (`Card`), the simulated element or the placeholder of the
// external mode. Used only by the holder of the state mutex; no locks inside.
#ifndef VESK_LPFR_SECURE_ELEMENT_H_
#define VESK_LPFR_SECURE_ELEMENT_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "lib/invoice_request.h"
#include "tax/tax_rates.h"

namespace vesk {

class Card;

// A TaxCore code text: "0100", "1300", "1500", "2100", "2110", "2210",
// "2220", "2310", "2400", or a validation code "28xx".
using TaxCoreCode = std::string;

// The five receipt texts of the taxpayer, in receipt order.
struct Taxpayer {
  std::string tin;
  std::string businessName;
  std::string locationName;
  std::string address;
  std::string district;
  bool operator==(const Taxpayer&) const = default;
};

// What a successful sign gives.
struct SignedInvoice {
  std::vector<std::uint8_t> signature;
  std::vector<std::uint8_t> encryptedInternalData;
  std::uint32_t transactionTypeCounter = 0;
  std::uint32_t totalCounter = 0;
};

class SecureElement {
 public:
  virtual ~SecureElement() = default;

  virtual std::string kind() = 0;
  virtual bool is_simulator() = 0;
  virtual std::string version() = 0;
  // Empty when ready to sign, else the code that says why not.
  virtual std::optional<TaxCoreCode> pin_state() = 0;
  // "0100" when accepted.
  virtual TaxCoreCode verify_pin(const std::string& pin) = 0;
  virtual std::expected<Taxpayer, TaxCoreCode> taxpayer() = 0;
  virtual std::expected<std::string, TaxCoreCode> uid() = 0;
  virtual std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> tax_rates() = 0;
  virtual std::optional<std::string> verification_url_base() = 0;
  // `input` is the sign input (labels as the tax-rate group writes them);
  // `group` the tax-rate group the receipt's taxItems come from (chosen at
  // the referent document's time for a referent receipt), so the signed tax
  // entries are the printed ones; `time` the receipt's sdcDateTime in
  // RFC 3339 with its UTC offset.
  virtual std::expected<SignedInvoice, TaxCoreCode> sign(const lpfr::InvoiceRequest& input,
                                                         const lpfr::TaxRateGroup& group,
                                                         const std::string& time) = 0;
  // The MRC text of a card; "" for every other element.
  virtual std::string mrc() const = 0;
  virtual Card* as_card() = 0;

  // Called when the state mutex is taken and before it is released (by
  // ServiceState's guard): within one hold an element may rely on what it
  // has already checked in that hold (a card found present) instead of
  // asking again.
  virtual void begin_state_hold() {}
  virtual void end_state_hold() {}
  // For the rest of the current hold, a card is taken as present without
  // being asked, until an operation that talks to it finds it gone: for a
  // caller whose steps lead to such an operation anyway (the signing).
  virtual void defer_presence_check() {}
};

// Builds the element of a mode; start-up hands the one that knows every
// backend to whoever must rebuild the element (the settings endpoint).
using ElementFactory =
    std::function<std::unique_ptr<SecureElement>(SecureElementMode mode, const std::filesystem::path& data_dir)>;

}  // namespace vesk

#endif  // VESK_LPFR_SECURE_ELEMENT_H_
