// The settings page and its /ui/ endpoints, for requests the router has
// already found local.
#ifndef VESK_API_SETTINGS_H_
#define VESK_API_SETTINGS_H_

#include <string_view>

#include "api/api_types.h"
#include "config/language.h"
#include "service_state.h"

namespace vesk {

// `path` is the request path before '?', exact. Takes the state mutex itself
// where it needs it.
ApiReply handle_settings_request(ServiceState& state, const ApiRequest& request, std::string_view path,
                                 Language language);

}  // namespace vesk

#endif  // VESK_API_SETTINGS_H_
