// The process's environment variables, as UTF-8.
//
//   if (auto dir = platform::environment_variable("LUMIVANE_VESK_DIR")) use(platform::path_from_utf8(*dir));
#ifndef VESK_PLATFORM_PROCESS_ENVIRONMENT_H_
#define VESK_PLATFORM_PROCESS_ENVIRONMENT_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::platform {

// The value of the variable `name` as UTF-8; nullopt when it is not
// defined. A variable defined as empty gives "". On Windows the value is
// read in UTF-16 from the process's environment (the C runtime's getenv
// gives it in the ANSI code page, which loses a Cyrillic user name);
// elsewhere it is getenv's bytes as they are.
[[nodiscard]] std::optional<std::string> environment_variable(const std::string& name);

// The path that the UTF-8 text `text` names (on Windows, std::filesystem
// would read a plain string in the ANSI code page).
[[nodiscard]] inline std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_PROCESS_ENVIRONMENT_H_
