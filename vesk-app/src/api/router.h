// The router of the local port: "/api/" paths are the L-PFR API (origin
// allow-list, card environment check, CORS, dispatch by mode), everything
// else is the settings page, which only this computer may use.
#ifndef VESK_API_ROUTER_H_
#define VESK_API_ROUTER_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_types.h"
#include "api/settings.h"
#include "lpfr/service_state.h"
#include "lpfr/sign_invoice.h"
#include "platform/net/host_names.h"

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

// What the routes need from the program around them, given by start-up.
struct RouterDeps {
  SigningHooks signing;      // every signing of an invoice
  SettingsActions settings;  // the settings endpoints
  // This machine's own names (lower case), which the Host of an API request
  // may carry besides an IP literal and "localhost"; asked only for a Host
  // that is neither.
  std::function<std::vector<std::string>()> host_names = local_host_names;
};

// Whether an API request's Host names this machine: an IP literal (IPv4, or
// IPv6 in brackets), "localhost" or one of `own_names`, with or without a
// port, letter case and a trailing dot aside. A web page whose name was
// rebound to this machine's address sends its own name and is refused. A
// request without Host (never one of a browser) passes.
bool host_names_this_machine(const std::string* host, const std::function<std::vector<std::string>()>& own_names);

// One request to one reply. Holds the state mutex for the whole of an API
// request; an API request whose Host names another machine is refused (403,
// "api.origin_denied") before anything is read. After a large body the
// memory its reading took is handed back to the system. `deps` must outlive
// the call.
ApiReply route_request(ServiceState& state, const RouterDeps& deps, const ApiRequest& request);

}  // namespace vesk

#endif  // VESK_API_ROUTER_H_
