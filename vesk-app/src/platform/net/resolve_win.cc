// Windows backend of resolve.h: Winsock's getaddrinfo; errors are Winsock
// codes with the system's texts.
#include "platform/net/resolve.h"

#include "platform/net/socket_handle.h"
#include "platform/text/win32_text.h"

namespace vesk::platform {

std::string errno_text(int error) { return win32_error_text(static_cast<unsigned long>(error)); }

std::expected<AddrInfoList, std::string> resolve(const std::string& host, std::uint16_t port, int socktype) {
  ensure_winsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(errno_text(rc));
  return AddrInfoList(found);
}

}  // namespace vesk::platform
