// The placeholder element of the external mode, in which invoices are
// forwarded to another L-PFR: it has no state and fails every operation that
// needs an element ("1300"; "2400" for the tax rates).
#ifndef VESK_LPFR_NO_SECURE_ELEMENT_H_
#define VESK_LPFR_NO_SECURE_ELEMENT_H_

#include "lpfr/secure_element.h"

namespace vesk {

class NoSecureElement final : public SecureElement {
 public:
  std::string kind() override { return "card"; }
  bool is_simulator() override { return false; }
  std::string version() override { return ""; }
  std::optional<TaxCoreCode> pin_state() override { return TaxCoreCode("1300"); }
  TaxCoreCode verify_pin(const std::string&) override { return "1300"; }
  std::expected<Taxpayer, TaxCoreCode> taxpayer() override { return std::unexpected(TaxCoreCode("1300")); }
  std::expected<std::string, TaxCoreCode> uid() override { return std::unexpected(TaxCoreCode("1300")); }
  std::expected<std::vector<lpfr::TaxRateGroup>, TaxCoreCode> tax_rates() override {
    return std::unexpected(TaxCoreCode("2400"));
  }
  std::optional<std::string> verification_url_base() override { return std::nullopt; }
  std::expected<SignedInvoice, TaxCoreCode> sign(const lpfr::InvoiceRequest&, const lpfr::TaxRateGroup&,
                                                  const std::string&) override {
    return std::unexpected(TaxCoreCode("1300"));
  }
  std::string mrc() const override { return ""; }
  Card* as_card() override { return nullptr; }
};

}  // namespace vesk

#endif  // VESK_LPFR_NO_SECURE_ELEMENT_H_
