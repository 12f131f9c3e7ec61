#include "platform/net/resolve.h"

#include <cerrno>
#include <system_error>

namespace vesk::platform {

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::expected<AddrInfoList, std::string> resolve(const std::string& host, std::uint16_t port, int socktype) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(rc == EAI_SYSTEM ? errno_text(errno) : std::string(gai_strerror(rc)));
  return AddrInfoList(found);
}

}  // namespace vesk::platform
