// Who answers on a port this program could not bind: another copy of the
// program (the single-instance case) or something else.
//
//   auto listener = bind_http_listener(host, port);
//   if (!listener && find_port_holder(port) == PortHolder::kVesk) open_settings_in_browser(port);
#ifndef VESK_API_PORT_HOLDER_H_
#define VESK_API_PORT_HOLDER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

enum class PortHolder { kVesk, kOtherProgram, kNoAnswer };

// Whether an HTTP answer's Server header (none: no header) is the one every
// reply of this program's server carries.
PortHolder holder_of_answer(std::optional<std::string_view> server_header);

// Sends GET / (a running copy answers with its settings page, without
// reaching its secure element) to 127.0.0.1:`port` and tells the answer's
// sender by holder_of_answer. kNoAnswer when nothing answers HTTP within
// `timeout` (a running copy answers once the request it is handling is
// done). Talks to loopback only; a program that holds every interface
// answers there too.
PortHolder find_port_holder(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vesk

#endif  // VESK_API_PORT_HOLDER_H_
