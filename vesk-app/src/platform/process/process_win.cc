// Windows backend of process.h: GetModuleFileNameW and CreateProcessW.
// Children inherit no handle; nothing needs reaping (closing the process
// handle is all a finished child asks for).
#include "platform/process/process.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/text/win32_text.h"

namespace vesk::platform {

std::expected<std::filesystem::path, std::string> own_executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected("cannot read the program's path: " + win32_error_text(::GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  std::filesystem::path path(buffer);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected("the program file is gone: " + narrow(buffer));
  return path;
}

std::expected<int, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                                               Reap) {
  // A bare name is looked up by CreateProcessW (the program's folder, the
  // system folders, then PATH).
  std::wstring line = command_line(widen(program), args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &info)) {
    return std::unexpected("cannot start " + program + ": " + win32_error_text(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(info.dwProcessId);
}

std::expected<void, std::string> restart_own_executable(const std::vector<std::string>&) {
  auto path = own_executable_path();
  if (!path) return std::unexpected(path.error());
  auto started = spawn_detached(narrow(path->wstring()), {}, Reap::kNo);
  if (!started) return std::unexpected(started.error());
  return {};
}

void exit_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace vesk::platform
