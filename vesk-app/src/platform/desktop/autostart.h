// Starting the program when the user logs in.
//
// Windows backend (to come): runs `reg add` on the key
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run with
// `/v LumivaneVesk /t REG_SZ /d "\"<exe>\"" /f` (on) or
// `reg delete ... /v LumivaneVesk /f` (off), waiting for reg and ignoring its
// exit code. Linux backend: the XDG autostart entry "LumivaneVesk.desktop" in
// $XDG_CONFIG_HOME/autostart (default ~/.config/autostart), whose Exec line
// starts the program's own executable.
#ifndef VESK_PLATFORM_DESKTOP_AUTOSTART_H_
#define VESK_PLATFORM_DESKTOP_AUTOSTART_H_

#include <filesystem>
#include <optional>
#include <string>

namespace vesk::platform {

// Writes (on) or deletes (off) the autostart entry. Every failure is ignored;
// when the executable's path is unknown nothing is written.
void set_autostart_entry(bool on);

// The folder holding autostart entries, or none when no home is known.
std::optional<std::filesystem::path> autostart_directory();

// The desktop entry's text for `exe`, or none when the path cannot be
// written safely in an Exec line (a control character such as a newline).
std::optional<std::string> autostart_entry_text(const std::filesystem::path& exe);

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DESKTOP_AUTOSTART_H_
