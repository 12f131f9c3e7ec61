#include "api/settings.h"

#include "api/responses.h"

namespace vesk {

ApiReply handle_settings_request(ServiceState&, const ApiRequest&, std::string_view, Language language) {
  // The settings page and its endpoints are not part of this build yet.
  return error_response(404, language, ApiError("api.unknown"));
}

}  // namespace vesk
