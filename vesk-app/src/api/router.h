// The router of the local port: "/api/" paths are the L-PFR API (origin
// allow-list, card environment check, CORS, dispatch by mode), everything
// else is the settings page, which only this computer may use.
#ifndef VESK_API_ROUTER_H_
#define VESK_API_ROUTER_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_types.h"
#include "service_state.h"

namespace vesk {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The API path of a request path, or none for the settings branch: the part
// before '?', trailing '/' removed, ASCII lower-cased, except the request id
// after "/api/v3/invoices/" or "/api/v3/lumivane/fences/", kept as received.
std::optional<std::string> api_path(std::string_view path);

HeaderPairs cors_headers(std::string origin);

// The (forwarded name, value) of each listed name the request carries.
HeaderPairs pick_forwarded_headers(const std::map<std::string, std::string>& headers,
                                   const std::vector<std::pair<std::string, std::string>>& names);

// Of a V-SDC reply's lower-cased header lines, only content-type and
// requestid, renamed "Content-Type" and "RequestId".
HeaderPairs filter_proxied_reply_headers(HeaderPairs lines);

// One request to one reply. Holds the state mutex for the whole of an API
// request.
ApiReply route_request(ServiceState& state, const ApiRequest& request);

}  // namespace vesk

#endif  // VESK_API_ROUTER_H_
