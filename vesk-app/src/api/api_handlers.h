// The L-PFR API v3 handlers: status, attention, PIN, invoices and their
// lookup by request id, fences, identity and environment parameters.
#ifndef VESK_API_API_HANDLERS_H_
#define VESK_API_API_HANDLERS_H_

#include <filesystem>
#include <string>

#include "api/api_types.h"
#include "lpfr/service_state.h"
#include "lpfr/sign_invoice.h"

namespace vesk {

// `api_path` is the router's normalised path; `signing` is handed to every
// signing of an invoice. REQUIRES: the state mutex is held by the caller (it
// owns `locked`).
ApiReply handle_api_v3(LockedState& locked, const std::filesystem::path& data_dir, const SigningHooks& signing,
                       const ApiRequest& request, const std::string& api_path);

}  // namespace vesk

#endif  // VESK_API_API_HANDLERS_H_
