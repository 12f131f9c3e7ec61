#include "platform/net/host_names.h"

// Winsock on Windows: the same calls as POSIX's.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <mutex>

#include "lib/unicode.h"

namespace vesk {
namespace {

#ifdef _WIN32
constexpr int HOST_NAME_MAX = 256;  // Winsock's limit for gethostname

// Winsock counts its users: started once here, never cleaned up, so these
// calls work whatever else has started it.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
void start_winsock() {}
#endif

std::string dns_name(std::string_view text) {
  std::string name = lpfr::ascii_lower(text);
  if (name.ends_with('.')) name.pop_back();
  return name;
}

std::string canonical_name(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return "";
  std::string name = found->ai_canonname ? found->ai_canonname : "";
  ::freeaddrinfo(found);
  return name;
}

}  // namespace

std::vector<std::string> local_host_names() {
  start_winsock();
  char buffer[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return {};
  const std::string host = dns_name(buffer);

  static std::mutex mutex;
  static std::string cached_for;
  static std::string cached_canonical;
  std::string canonical;
  {
    std::lock_guard lock(mutex);
    if (cached_for != host) {
      cached_canonical = dns_name(canonical_name(host));
      cached_for = host;
    }
    canonical = cached_canonical;
  }

  std::vector<std::string> names = {host};
  for (const std::string& name : {host, canonical}) {
    if (name.empty()) continue;
    names.push_back(name);
    names.push_back(name.substr(0, name.find('.')));
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // An address literal is no name of this machine's (a resolver may hand
  // one back as the canonical name).
  std::erase_if(names, [](const std::string& n) { return n.empty() || is_ip_address(n, false); });
  return names;
}

bool is_ip_address(std::string_view text, bool v6) {
  start_winsock();
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  const std::string copy(text);
  unsigned char out[sizeof(in6_addr)];
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, copy.c_str(), out) == 1;
}

}  // namespace vesk
