// The four builders of every reply of the local service. Bodies are compact
// JSON with every object's keys in ascending byte order.
#ifndef VESK_API_RESPONSES_H_
#define VESK_API_RESPONSES_H_

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api_types.h"
#include "base/language.h"
#include "base/messages.h"
#include "lib/invoice_request.h"
#include "lpfr/secure_element.h"

namespace vesk {

// One header, "Content-Type: application/json; charset=utf-8".
ApiReply json_response(std::uint16_t status, const nlohmann::json& value);
// {"message": the error's text in `language`}
ApiReply error_response(std::uint16_t status, Language language, ApiError error);
// 200 {"message": the outcome's text}: a finished action that reports in words.
ApiReply message_response(Language language, ApiError outcome);
// 400 {"message": "api.invalid" text, "modelState": [{"errors": [...], "property": ...}]}
ApiReply validation_error_response(Language language, std::vector<lpfr::FieldError> errors);
// validation_error_response of one FieldError {"", [code]}.
ApiReply code_error_response(Language language, const TaxCoreCode& code);

}  // namespace vesk

#endif  // VESK_API_RESPONSES_H_
