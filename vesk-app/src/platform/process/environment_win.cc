// Windows backend of environment.h.
#include "platform/process/environment.h"

#include <windows.h>

#include "platform/text/win32_text.h"

namespace vesk::platform {

std::optional<std::string> environment_variable(const std::string& name) {
  const std::wstring wide_name = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    // 0 is both "not defined" and "defined as empty"; the error tells them
    // apart, so it is cleared first.
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_SUCCESS) return std::string();
      return std::nullopt;  // ERROR_ENVVAR_NOT_FOUND
    }
    // Too small: n is the size needed, its terminating zero included. The
    // value may grow between two calls, hence the loop.
    if (n >= value.size()) {
      value.resize(n);
      continue;
    }
    value.resize(n);
    return narrow(value);
  }
}

}  // namespace vesk::platform
