// The signing flow: one validated request to one signed InvoiceResult, or a
// refusal. Called with the state mutex held for the whole call.
#ifndef VESK_LPFR_SIGN_INVOICE_H_
#define VESK_LPFR_SIGN_INVOICE_H_

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/invoice_request.h"
#include "lib/invoice_result.h"
#include "lpfr/secure_element.h"

namespace vesk {

struct SignError {
  enum class Kind { Fenced = 0, Invalid = 1, Code = 2, Storage = 3 };
  Kind kind = Kind::Fenced;
  std::vector<lpfr::FieldError> errors;  // Invalid
  TaxCoreCode code;                      // Code
  std::string text;                      // Storage

  static SignError fenced() { return {Kind::Fenced, {}, {}, {}}; }
  static SignError invalid(std::vector<lpfr::FieldError> e) { return {Kind::Invalid, std::move(e), {}, {}}; }
  static SignError with_code(TaxCoreCode c) { return {Kind::Code, {}, std::move(c), {}}; }
  static SignError storage(std::string t) { return {Kind::Storage, {}, {}, std::move(t)}; }
};

[[nodiscard]] std::expected<lpfr::InvoiceResult, SignError> sign_invoice(
    SecureElement& element, const std::filesystem::path& data_dir, const std::optional<std::string>& request_id,
    const lpfr::InvoiceRequest& request);

}  // namespace vesk

#endif  // VESK_LPFR_SIGN_INVOICE_H_
