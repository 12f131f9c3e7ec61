// The CA bundle embedded in the program at build time (the client's own
// built-in roots, used where the system's trust store must not decide).
#ifndef VESK_PLATFORM_NET_EMBEDDED_ROOTS_H_
#define VESK_PLATFORM_NET_EMBEDDED_ROOTS_H_

#include <string_view>

namespace vesk::platform {

std::string_view embedded_root_certificates();

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_NET_EMBEDDED_ROOTS_H_
