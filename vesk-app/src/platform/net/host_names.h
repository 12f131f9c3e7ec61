// This machine's own names, as a client on the network writes them in a Host
// header, and the test for an IP address literal: what the local API needs to
// refuse requests that a web page rebound to this address sends under its
// own name.
//
//   for (const std::string& name : local_host_names()) ...   // "till", "till.shop.lan"
#ifndef VESK_PLATFORM_NET_HOST_NAMES_H_
#define VESK_PLATFORM_NET_HOST_NAMES_H_

#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// The host name, its first label, and the canonical name the resolver gives
// for it (the name with its domain), in ASCII lower case, without a trailing
// dot. The resolver is asked once per host name (it may wait for DNS); the
// answer is kept. Thread-safe.
[[nodiscard]] std::vector<std::string> local_host_names();

// Whether `text` is exactly an IPv4 address in dotted form ("192.168.1.5"),
// or with `v6` an IPv6 address ("::1", no brackets).
[[nodiscard]] bool is_ip_address(std::string_view text, bool v6);

}  // namespace vesk

#endif  // VESK_PLATFORM_NET_HOST_NAMES_H_
