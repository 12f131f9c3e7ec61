#include "tray/tray.h"

#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "base/error_log.h"
#include "base/messages.h"
#include "base/product.h"
#include "platform/desktop/browser.h"

namespace vesk {

namespace {

// A broken invariant at start: the program cannot go on without its tray.
[[noreturn]] void stop_program(std::string_view what) {
  std::cerr << what << "\n";
  std::abort();
}

// Compares with the ids held in the state. The title's id or an unknown one gives nullopt, which
// the caller skips.
std::optional<TrayCommand> command_of(const TrayLoopState& state, const std::string& id) {
  if (id == state.open_item) return TrayCommand::Open;
  if (id == state.settings_item) return TrayCommand::Settings;
  if (id == state.update_item) return TrayCommand::Update;
  if (id == state.quit_item) return TrayCommand::Quit;
  return std::nullopt;
}

}  // namespace

std::string product_title() {
  std::string title(kProductName);
  title += ' ';
  title += kProgramVersion;
  return title;
}

// MenuEntry takes id, label, enabled and separator in that order. Only the labels depend on the
// language; the ids that clicks send back do not.
std::vector<platform::MenuEntry> tray_menu_entries(Language language) {
  auto item = [&](const char* id, std::string_view key) {
    return platform::MenuEntry{id, std::string(message_text(language, key)), true, false};
  };
  platform::MenuEntry separator{"", "", true, true};
  return {
      platform::MenuEntry{"title", product_title(), false, false},
      separator,
      item(kOpenItem, "tray.open"),
      item(kSettingsItem, "tray.settings"),
      item(kUpdateItem, "tray.update"),
      separator,
      item(kQuitItem, "tray.quit"),
  };
}

void handle_event_loop_event(TrayLoopState& state, const platform::LoopEvent& event, platform::ControlFlow& flow) {
  // Set before anything else, so that the early return below also leaves a deadline; without one,
  // waiting clicks could stay unseen until some other event.
  flow.wait_until(std::chrono::steady_clock::now() + kTrayWakeInterval);
  // The pending open is used up here even if creating the window then fails: the next try needs a
  // click on Open.
  bool open = state.open_pending;
  state.open_pending = false;

  // The close comes before the clicks, so an Open in the same pass makes a new window instead of
  // raising one about to go. A request with another window's id is ignored.
  if (event.kind == platform::LoopEventKind::kCloseRequested && state.window &&
      state.window->id() == event.window_id) {
    if (!state.actions.tray_shown || state.actions.tray_shown()) {
      state.window.reset();  // the program stays in the tray
    } else {
      // Nothing on the desktop shows the tray, so a closed window could not
      // be opened again: it goes to the task bar, the service stays.
      state.window->minimise();
    }
  }

  // Drains the channel to the end; a null channel counts as empty. Several Open clicks set the
  // same flag, so they raise the window once.
  while (auto id = state.menu_events ? state.menu_events->try_receive() : std::nullopt) {
    auto command = command_of(state, *id);
    if (!command) continue;
    switch (*command) {
      case TrayCommand::Open:
        open = true;
        break;
      case TrayCommand::Settings: {
        auto locked = state.app->lock();
        state.actions.open_settings(locked->config.port);
        break;
      }
      case TrayCommand::Update:
        state.actions.start_update(state.app);
        break;
      case TrayCommand::Quit:
        flow.exit(0);
        break;
    }
  }

  if (!open) return;
  if (state.window) {
    state.window->present();
  } else if (state.app_url) {
    auto window = state.actions.create_window(*state.app_url);
    if (window) {
      state.window.emplace(std::move(*window));
    } else {
      log_error("window: " + window.error());
    }
  }
}

void run_tray_update_action(std::shared_ptr<ServiceState> state, const UpdateCheck& check_for_update) {
  if (check_for_update) check_for_update(state);
  std::uint16_t port = 0;
  {
    // Read after the check, so that the page opens on the port in force by then; the block ends
    // the lock before the browser is started.
    auto locked = state->lock();
    port = locked->config.port;
  }
  open_settings_in_browser(port);
}

std::string headless_fallback_line(const std::string& why, std::uint16_t port) {
  return "desktop: " + why + "; serving headless, settings at http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string no_tray_host_line() {
  return "desktop: no tray shows the icon (no StatusNotifierWatcher host on the session bus, no X11 system "
         "tray); closing the window minimises it instead";
}

void run_tray_event_loop(std::shared_ptr<ServiceState> state, UpdateCheck check_for_update) {
  auto loop = platform::EventLoop::create();
  if (!loop) {
    std::uint16_t port = 0;
    {
      auto locked = state->lock();
      port = locked->config.port;
    }
    const std::string line = headless_fallback_line(loop.error().text, port);
    // A machine without a display is not at fault: it is said at each start,
    // but only the failures of a desktop that should be there are logged.
    if (loop.error().failure == platform::EventLoop::Failure::kNoDisplay) {
      std::cerr << line << std::endl;
    } else {
      log_error(line);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }

  Language language;
  {
    auto locked = state->lock();
    language = locked->config.language;
  }
  auto menu_events = std::make_shared<platform::MenuEventChannel>();
  auto entries = tray_menu_entries(language);
  auto tray = platform::TrayIcon::create(kTrayIconId, product_title(), tray_icon_image(), entries, menu_events);
  if (!tray) {
    switch (tray.error().failure) {
      case platform::TrayIcon::Failure::kMenu:
        stop_program("menu items are valid: " + tray.error().text);
      case platform::TrayIcon::Failure::kImage:
        stop_program("icon dimensions match the pixel data: " + tray.error().text);
      case platform::TrayIcon::Failure::kIcon:
        stop_program("the notification area accepts the icon: " + tray.error().text);
    }
  }

  platform::TrayIcon& icon = **tray;
  if (!icon.has_host()) log_error(no_tray_host_line());

  TrayLoopState loop_state;
  {
    auto locked = state->lock();
    if (!locked->config.allowedOrigins.empty()) loop_state.app_url = locked->config.allowedOrigins.front();
  }
  std::shared_ptr<platform::WebContext> context;
  if (auto made = platform::WebContext::create(state->data_dir() / "webview")) {
    context = std::move(*made);
  } else {
    // Without its data folder no window can open; the tray still works and
    // every Open logs why.
    log_error("window: " + made.error());
  }

  platform::EventLoop& target = **loop;
  loop_state.menu_events = menu_events;
  loop_state.app = state;
  loop_state.actions.create_window =
      [&target, context](const std::string& url) -> std::expected<MainWindow, std::string> {
    if (!context) return std::unexpected("the web view has no data folder");
    return create_main_window(target, url, *context);
  };
  loop_state.actions.open_settings = [](std::uint16_t port) { open_settings_in_browser(port); };
  loop_state.actions.tray_shown = [&icon] { return icon.has_host(); };
  loop_state.actions.start_update = [check = std::move(check_for_update)](std::shared_ptr<ServiceState> s) {
    try {
      std::thread([s = std::move(s), check] { run_tray_update_action(s, check); }).detach();
    } catch (const std::system_error&) {
      stop_program("failed to spawn thread");
    }
  };

  // The handler owns the loop state; the icon lives in this frame, which
  // the loop never leaves.
  (*loop)->run([state = std::make_shared<TrayLoopState>(std::move(loop_state))](
                   const platform::LoopEvent& event, platform::EventLoop&, platform::ControlFlow& flow) {
    handle_event_loop_event(*state, event, flow);
  });
}

}  // namespace vesk
