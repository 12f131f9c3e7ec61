/*
 * Builds JSON replies. Every builder ends in json_response, which joins the status, the
 * Content-Type header and the serialised body; a single code becomes a one-element list of field
 * errors and takes the same 400 form.
 */
#include "api/responses.h"

#include "lib/json_write.h"

namespace vesk {

ApiReply json_response(std::uint16_t status, const nlohmann::json& value) {
  return ApiReply{status, {{"Content-Type", "application/json; charset=utf-8"}}, lpfr::write_json(value)};
}

ApiReply error_response(std::uint16_t status, Language language, ApiError error) {
  return json_response(status, nlohmann::json{{"message", error_text(error, language)}});
}

ApiReply message_response(Language language, ApiError outcome) { return error_response(200, language, std::move(outcome)); }

ApiReply validation_error_response(Language language, std::vector<lpfr::FieldError> errors) {
  nlohmann::json model = nlohmann::json::array();
  // The list is owned here, so its strings are moved out and spent after the loop. With no errors
  // modelState is still an empty array, not null.
  for (auto& e : errors) {
    model.push_back(nlohmann::json{{"errors", std::move(e.errors)}, {"property", std::move(e.property)}});
  }
  return json_response(400, nlohmann::json{{"message", std::string(message_text(language, "api.invalid"))},
                                           {"modelState", std::move(model)}});
}

ApiReply code_error_response(Language language, const TaxCoreCode& code) {
  return validation_error_response(language, {lpfr::FieldError{"", {code}}});
}

}  // namespace vesk
