// Name resolution for the program's own sockets (TLS to TaxCore, SNTP).
#ifndef VESK_PLATFORM_NET_RESOLVE_H_
#define VESK_PLATFORM_NET_RESOLVE_H_

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#endif

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace vesk::platform {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// The addresses of `host` and `port` for sockets of `socktype`
// (SOCK_STREAM, SOCK_DGRAM), IPv4 and IPv6. The error is the resolver's text.
[[nodiscard]] std::expected<AddrInfoList, std::string> resolve(const std::string& host, std::uint16_t port,
                                                               int socktype);

// The operating system's text of an errno value.
std::string errno_text(int error);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NET_RESOLVE_H_
