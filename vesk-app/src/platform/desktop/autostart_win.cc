// Windows backend of autostart.h: the value "LumivaneVesk" of the current
// user's Run key, written and deleted through reg.exe.
#include "platform/desktop/autostart.h"

#include <windows.h>

#include <vector>

#include "platform/process/process.h"
#include "platform/text/win32_text.h"

namespace vesk::platform {
namespace {

constexpr const char* kRunKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Runs reg.exe with `args` and waits for it; its exit code is not looked at.
void run_reg(const std::vector<std::string>& args) {
  std::wstring line = command_line(L"reg", args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &info)) {
    return;
  }
  ::WaitForSingleObject(info.hProcess, 30000);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
}

}  // namespace

std::optional<std::filesystem::path> autostart_directory() { return std::nullopt; }

std::optional<std::string> autostart_entry_text(const std::filesystem::path& exe) {
  const std::string path = narrow(exe.wstring());
  for (char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"') return std::nullopt;
  }
  return "\"" + path + "\"";
}

void set_autostart_entry(bool on) {
  if (!on) {
    run_reg({"delete", kRunKey, "/v", "LumivaneVesk", "/f"});
    return;
  }
  auto exe = own_executable_path();
  if (!exe) return;
  auto value = autostart_entry_text(*exe);
  if (!value) return;
  run_reg({"add", kRunKey, "/v", "LumivaneVesk", "/t", "REG_SZ", "/d", *value, "/f"});
}

}  // namespace vesk::platform
