#include "platform/desktop/autostart.h"

#include <cstdlib>
#include <system_error>

#include "platform/files/file_io.h"
#include "platform/process/process.h"

namespace vesk::platform {
std::optional<std::filesystem::path> autostart_directory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "autostart";
  return std::nullopt;
}

std::optional<std::string> autostart_entry_text(const std::filesystem::path& exe) {
  // Exec quoting: inside double quotes '"', '`', '$' and '\' take a
  // backslash; the desktop file's own string escaping then doubles every
  // backslash, and '%' (field codes) is written "%%".
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case '"': quoted += "\\\\\""; break;
      case '`': quoted += "\\\\`"; break;
      case '$': quoted += "\\\\$"; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      default: quoted.push_back(c);
    }
  }
  quoted += "\"";
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Lumivane Vesk\n"
         "Exec=" + quoted + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

void set_autostart_entry(bool on) {
  auto dir = autostart_directory();
  if (!dir) return;
  std::error_code ec;
  const auto file = *dir / "LumivaneVesk.desktop";
  if (!on) {
    // Gone for good: a name that a power cut brings back would start the
    // program at the next login.
    if (std::filesystem::remove(file, ec)) (void)sync_directory(*dir);
    return;
  }
  auto exe = own_executable_path();
  if (!exe) return;
  auto text = autostart_entry_text(*exe);
  if (!text) return;
  // Made folders are flushed into their parents, or the entry's name could
  // go with them.
  if (!create_private_directories(*dir)) return;
  // Replaced whole: an entry torn by a power cut would not start the program.
  (void)write_file_synced(file, *text, 0644);
}

}  // namespace vesk::platform
