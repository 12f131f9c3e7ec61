// The tray icon with its menu and the main thread's event loop, in which
// the web view window lives. Unless the program runs headless, main hands
// the main thread to run_tray_event_loop, which never returns: the process
// ends through the menu's Quit entry (exit code 0) or a restart. When the
// desktop cannot start (no desktop module, no display) it says so once and
// the program goes on serving headless.
//
//   run_tray_event_loop(state, [](const std::shared_ptr<ServiceState>& s) { check_for_update(s); });
//
// Menu clicks are not posted to the loop: the loop wakes at least every
// 250 ms and drains the menu's event channel itself.
#ifndef VESK_TRAY_TRAY_H_
#define VESK_TRAY_TRAY_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/language.h"
#include "lpfr/service_state.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/menu_events.h"
#include "window/main_window.h"

namespace vesk {

inline constexpr std::chrono::milliseconds kTrayWakeInterval{250};
// Names the icon toward the desktop; its D-Bus menu lives under
// /org/ayatana/NotificationItem/lumivane_vesk/Menu.
inline constexpr const char* kTrayIconId = "lumivane-vesk";

// "{PRODUCT_NAME} {PROGRAM_VERSION}": the tray's title entry and tooltip.
std::string product_title();

enum class TrayCommand { Open, Settings, Update, Quit };

// The item ids of the menu entries that act.
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kSettingsItem = "settings";
inline constexpr const char* kUpdateItem = "update";
inline constexpr const char* kQuitItem = "quit";

// The seven entries from top to bottom: the disabled title, a separator,
// open, settings, update, a separator and quit, labelled in `language`.
std::vector<platform::MenuEntry> tray_menu_entries(Language language);

// The icon picture: 32 x 32 pixels, RGBA, rows from top to bottom.
inline constexpr int kTrayIconSize = 32;
const std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>& tray_icon_pixels();
platform::RgbaImage tray_icon_image();

// The one update check behind the menu's update entry (the self-update's
// check_for_update, once main wires it); empty: no check.
using UpdateCheck = std::function<void(const std::shared_ptr<ServiceState>&)>;

// What the loop's actions reach outside the loop; run_tray_event_loop fills
// them with the real window, browser and thread, tests with recorders.
struct TrayActions {
  std::function<std::expected<MainWindow, std::string>(const std::string& app_url)> create_window;
  std::function<void(std::uint16_t port)> open_settings;
  std::function<void(std::shared_ptr<ServiceState>)> start_update;
  // Whether the desktop shows the tray icon now; empty: it does.
  std::function<bool()> tray_shown;
};

// Owned by the loop's handler for the life of the loop.
struct TrayLoopState {
  std::optional<MainWindow> window;
  std::optional<std::string> app_url;  // allowedOrigins[0] when the loop started
  std::shared_ptr<platform::MenuEventChannel> menu_events;
  std::string open_item = kOpenItem;
  std::string settings_item = kSettingsItem;
  std::shared_ptr<ServiceState> app;
  std::string update_item = kUpdateItem;
  std::string quit_item = kQuitItem;
  bool open_pending = true;  // the window opens on the first event
  TrayActions actions;
};

// One event of the loop: asks for the next wake-up within 250 ms, destroys
// the window on its close request (or, while no tray shows the icon to open
// it again from, minimises it instead), acts on every menu click waiting in
// the channel (Quit sets the exit, the other clicks of the pass still run),
// and opens or raises the window when asked to.
void handle_event_loop_event(TrayLoopState& state, const platform::LoopEvent& event, platform::ControlFlow& flow);

// Body of the thread that the update entry starts: the check (when there
// is one), then the settings page on the port in force.
void run_tray_update_action(std::shared_ptr<ServiceState> state, const UpdateCheck& check_for_update);

// The line that says the desktop cannot start (`why`) and that the program
// serves headless on `port`.
std::string headless_fallback_line(const std::string& why, std::uint16_t port);

// The line that says no tray shows the icon, and what a close does then.
std::string no_tray_host_line();

// REQUIRES: the main thread. Never returns. When the desktop module or the
// display cannot be opened, logs headless_fallback_line (only writes it to
// standard error when the environment names no display) and parks the
// thread while the service threads go on; logs no_tray_host_line when no
// tray shows the icon at start. Stops the program when the menu or the
// icon cannot be made.
[[noreturn]] void run_tray_event_loop(std::shared_ptr<ServiceState> state, UpdateCheck check_for_update);

}  // namespace vesk

#endif  // VESK_TRAY_TRAY_H_
