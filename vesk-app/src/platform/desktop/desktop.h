// The desktop toolkit seam: the main thread's event loop, the embedded web
// view window and the tray icon with its menu. desktop_module.cc implements
// it on the desktop module "lumivane-vesk-desktop.so" (desktop_gtk.cc: GTK 3,
// WebKitGTK and the Ayatana indicator; nothing else includes those headers),
// which EventLoop::create opens, so a process that never creates an event
// loop maps none of the toolkit's libraries. On Windows, desktop_win.cc
// implements it in the program with Win32 and the WebView2 runtime.
//
//   auto loop = EventLoop::create();                       // main thread
//   auto tray = TrayIcon::create("lumivane-vesk", tooltip, image, menu, events);
//   (*loop)->run([&](const LoopEvent& e, EventLoop& target, ControlFlow& flow) {
//     flow.wait_until(std::chrono::steady_clock::now() + 250ms);
//   });
//
// Thread-safety: every class here belongs to the thread that created the
// event loop and may only be used on it.
#ifndef VESK_PLATFORM_DESKTOP_DESKTOP_H_
#define VESK_PLATFORM_DESKTOP_DESKTOP_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/menu_events.h"

namespace vesk::platform {

enum class LoopEventKind {
  kStarted,         // the first event, once
  kWakeUp,          // the wake-up time asked for has come
  kCloseRequested,  // the user asked to close the window `window_id`
};

struct LoopEvent {
  LoopEventKind kind = LoopEventKind::kWakeUp;
  std::uint64_t window_id = 0;
};

// What the loop does after the handler returned: wait for events until the
// wake-up time (none: until an event comes), or end the process.
class ControlFlow {
 public:
  void wait_until(std::chrono::steady_clock::time_point when) { wake_at_ = when; }
  void exit(int code) { exit_code_ = code; }
  std::optional<std::chrono::steady_clock::time_point> wake_at() const { return wake_at_; }
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> wake_at_;
  std::optional<int> exit_code_;
};

class EventLoop {
 public:
  using Handler = std::function<void(const LoopEvent& event, EventLoop& target, ControlFlow& flow)>;

  enum class Failure {
    kNoDisplay,  // the environment names no display: a machine without one
    kDesktop,    // the module, the named display or the loop itself failed
  };
  struct Error {
    Failure failure;
    std::string text;  // one line saying what failed and why
  };

  // Opens the desktop module (beside the program's file, or in
  // ../lib/lumivane-vesk from it) and connects to the display; with neither
  // DISPLAY nor WAYLAND_DISPLAY set the module is not even loaded (Linux).
  // REQUIRES: the process's main thread, once.
  [[nodiscard]] static std::expected<std::unique_ptr<EventLoop>, Error> create();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Calls `handler` for kStarted and then for every event, for ever. When
  // the handler asks for an exit, `handler` (and all it owns) is destroyed
  // and the process ends with the code.
  [[noreturn]] void run(Handler handler);

  // Queues `event` for the handler; it is delivered on a later turn.
  void post(LoopEvent event);

  // A number for a new window, never 0 and never given twice.
  std::uint64_t next_window_id() { return ++last_window_id_; }

 private:
  EventLoop() = default;
  struct Impl;
  static void dispatch(EventLoop& loop, const LoopEvent& event);
  std::unique_ptr<Impl> impl_;
  std::uint64_t last_window_id_ = 0;
};

// The web view's persistent data (cookies, storage, cache) in one folder,
// shared by every window made with it.
class WebContext {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<WebContext>, std::string> create(
      const std::filesystem::path& folder);
  ~WebContext();
  WebContext(const WebContext&) = delete;
  WebContext& operator=(const WebContext&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  WebContext() = default;
  std::unique_ptr<Impl> impl_;
};

// The web view's questions to the program. Each is called on the loop's
// thread and must not fail.
struct WebViewHandlers {
  // A navigation of the page to `address`: true lets it happen. Web
  // addresses reached by script, redirect or frame are asked about when
  // the main frame's answer (or its transport failure) arrives, since the
  // toolkit cannot tell frames apart earlier; frames of other sites are
  // not asked about. Links, forms and all other addresses are asked about
  // before anything is sent.
  std::function<bool(const std::string& address)> navigation;
  // A page asked for a new window on `address`; the window is refused
  // whatever this does.
  std::function<void(const std::string& address)> new_window;
  // A download from `address` (empty where the toolkit names none): where
  // the file goes, given the path that the toolkit proposed. The download
  // always starts.
  std::function<std::filesystem::path(const std::string& address, const std::filesystem::path& proposed)>
      download;
};

struct WebWindowOptions {
  std::string title;
  int width = 0;  // inner size in logical pixels
  int height = 0;
  std::string start_address;
  // Replaces the web view's default browser arguments where its engine
  // takes any (WebView2); ignored by WebKitGTK.
  std::string browser_arguments;
};

// A top-level window filled by one web view. Destroying it releases the
// web view first and then closes the window.
class WebWindow {
 public:
  virtual ~WebWindow() = default;
  // Restores the window when minimised and brings it to the front.
  virtual void present() = 0;
  // Minimises the window (to the task bar, where the desktop has one).
  virtual void minimise() = 0;
  // The id that the window's close requests carry.
  virtual std::uint64_t id() const = 0;
};

// Shows a window with a web view on `options.start_address`. A close
// request of the user is posted to `target` as kCloseRequested with the
// window's id; the window stays until it is destroyed. Failure: the
// toolkit's error text, and nothing is left on the screen. On Windows a
// window that cannot be made (no WebView2 runtime, for one) leaves the
// address opened in the default browser instead, and the text says so.
[[nodiscard]] std::expected<std::unique_ptr<WebWindow>, std::string> create_web_window(
    EventLoop& target, WebContext& context, const WebWindowOptions& options, WebViewHandlers handlers);

// A tray menu entry: an item with an id, or a separator.
struct MenuEntry {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

// 32-bit RGBA pixels, rows from top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The icon in the notification area with its menu. Clicks of enabled items
// are sent to the channel as the item's id. The icon stays while the object
// lives.
class TrayIcon {
 public:
  enum class Failure {
    kMenu,   // an entry without an id, or an id given twice
    kImage,  // size and pixel data disagree, or the icon file cannot be made
    kIcon,   // the notification area refused the icon
  };
  struct Error {
    Failure failure;
    std::string text;
  };

  // `id` names the icon toward the desktop (and its D-Bus menu path).
  [[nodiscard]] static std::expected<std::unique_ptr<TrayIcon>, Error> create(
      const std::string& id, const std::string& tooltip, const RgbaImage& image,
      std::span<const MenuEntry> menu, std::shared_ptr<MenuEventChannel> events);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Whether something on the desktop shows tray icons at this moment (a
  // StatusNotifierWatcher with a host, or an X11 system tray). Without one
  // the icon and its menu exist but the user cannot see them.
  bool has_host() const;

 private:
  TrayIcon() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DESKTOP_DESKTOP_H_
