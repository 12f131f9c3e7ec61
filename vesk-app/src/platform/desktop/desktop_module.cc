// desktop.h on the desktop module: finds and opens
// "lumivane-vesk-desktop.so" when the first event loop is created and
// forwards every toolkit call through its entry table
// (desktop_module_abi.h). The loop's own logic (handler, wake-ups, queued
// events, exit) stays on this side.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <system_error>

#include "platform/desktop/desktop.h"
#include "platform/desktop/desktop_module_abi.h"
#include "platform/files/file_io.h"
#include "platform/process/process.h"

namespace vesk::platform {

namespace {

constexpr const char* kModuleFile = "lumivane-vesk-desktop.so";

// Beside the program in the build tree; under the prefix's lib folder once
// installed (bin/lumivane-vesk, lib/lumivane-vesk/lumivane-vesk-desktop.so).
std::vector<std::filesystem::path> module_places(const std::filesystem::path& exe) {
  const std::filesystem::path dir = exe.parent_path();
  return {dir / kModuleFile, dir.parent_path() / "lib" / "lumivane-vesk" / kModuleFile};
}

std::expected<const VeskDesktopApi*, std::string> open_module() {
  auto exe = own_executable_path();
  if (!exe) return std::unexpected("the desktop module cannot be found: " + exe.error());
  const auto places = module_places(*exe);
  for (const auto& place : places) {
    std::error_code ec;
    if (!std::filesystem::exists(place, ec)) continue;
    // Never closed: a toolkit cannot be unloaded from a running process.
    void* handle = ::dlopen(place.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected("the desktop module cannot be loaded: " + std::string(why != nullptr ? why : place.string()));
    }
    auto entry = reinterpret_cast<VeskDesktopEntryFn>(::dlsym(handle, VESK_DESKTOP_ENTRY));
    const VeskDesktopApi* api = entry != nullptr ? entry() : nullptr;
    if (api == nullptr) return std::unexpected("the desktop module " + place.string() + " has no entry table");
    if (api->abi_version != VESK_DESKTOP_ABI_VERSION) {
      return std::unexpected("the desktop module " + place.string() + " is of another version (" +
                             std::to_string(api->abi_version) + ", this program needs " +
                             std::to_string(VESK_DESKTOP_ABI_VERSION) + ")");
    }
    return api;
  }
  return std::unexpected("the desktop module is not installed (looked for " + places[0].string() + " and " +
                         places[1].string() + ")");
}

// The module is opened once per process, whatever the outcome.
const std::expected<const VeskDesktopApi*, std::string>& desktop_module() {
  static const auto module = open_module();
  return module;
}

// The module's API once an event loop made it available. The classes below
// exist only after that: their create functions check it.
const VeskDesktopApi* api() { return *desktop_module(); }

constexpr const char* kNoModule = "the desktop module is not open (no event loop was created)";

char* copy_for_module(const std::string& text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (copy != nullptr) std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

// ---------------------------------------------------------------- event loop

struct EventLoop::Impl {
  const VeskDesktopApi* api = nullptr;
  EventLoop* loop = nullptr;
  Handler handler;
  unsigned timer = 0;
  unsigned idle = 0;
  std::deque<LoopEvent> queued;

  static void on_timer(void* data) {
    auto* self = static_cast<Impl*>(data);
    self->timer = 0;
    dispatch(*self->loop, LoopEvent{LoopEventKind::kWakeUp, 0});
  }

  static void on_idle(void* data) {
    auto* self = static_cast<Impl*>(data);
    self->idle = 0;
    std::deque<LoopEvent> events;
    events.swap(self->queued);
    for (const auto& e : events) dispatch(*self->loop, e);
  }
};

EventLoop::~EventLoop() {
  impl_->api->remove_source(impl_->timer);
  impl_->api->remove_source(impl_->idle);
}

std::expected<std::unique_ptr<EventLoop>, EventLoop::Error> EventLoop::create() {
  auto failed = [](std::string text) { return std::unexpected(Error{Failure::kDesktop, std::move(text)}); };
  if (::getpid() != static_cast<pid_t>(::syscall(SYS_gettid))) {
    return failed("the event loop must be created on the main thread");
  }
  // Without a display to name, the module (and the toolkit's hundred and
  // more libraries) is not worth loading.
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || x11[0] == '\0') && (wayland == nullptr || wayland[0] == '\0')) {
    return std::unexpected(Error{Failure::kNoDisplay, "no display: neither DISPLAY nor WAYLAND_DISPLAY is set"});
  }
  const auto& module = desktop_module();
  if (!module) return failed(module.error());
  VeskDesktopError error{};
  if ((*module)->open_display(&error) == 0) return failed(std::string(error.text));
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->impl_ = std::make_unique<Impl>();
  loop->impl_->api = *module;
  loop->impl_->loop = loop.get();
  return loop;
}

void EventLoop::dispatch(EventLoop& loop, const LoopEvent& event) {
  Impl& impl = *loop.impl_;
  if (!impl.handler) return;
  ControlFlow flow;
  impl.handler(event, loop, flow);
  if (auto code = flow.exit_code()) {
    // The handler's state (windows included) goes before the process ends.
    impl.handler = nullptr;
    exit_process(*code);
  }
  if (impl.timer != 0) {
    impl.api->remove_source(impl.timer);
    impl.timer = 0;
  }
  if (auto when = flow.wake_at()) {
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(*when - std::chrono::steady_clock::now());
    auto ms = static_cast<unsigned>(std::max<std::int64_t>(0, delay.count()));
    impl.timer = impl.api->add_timeout(ms, &Impl::on_timer, &impl);
  }
}

void EventLoop::post(LoopEvent event) {
  impl_->queued.push_back(event);
  if (impl_->idle != 0) return;
  impl_->idle = impl_->api->add_idle(&Impl::on_idle, impl_.get());
}

void EventLoop::run(Handler handler) {
  impl_->handler = std::move(handler);
  post(LoopEvent{LoopEventKind::kStarted, 0});
  for (;;) impl_->api->run();
}

// ---------------------------------------------------------------- web view

struct WebContext::Impl {
  void* context = nullptr;
  ~Impl() { api()->context_free(context); }
};

WebContext::~WebContext() = default;

std::expected<std::unique_ptr<WebContext>, std::string> WebContext::create(const std::filesystem::path& folder) {
  if (!desktop_module()) return std::unexpected(kNoModule);
  // The web view's own files (cookies, storage) are kept whatever mode it
  // gives them: the folders are its user's alone.
  if (auto made = create_private_directories(folder / "cache"); !made) {
    return std::unexpected("cannot create " + folder.string() + ": " + made.error().message());
  }
  VeskDesktopError error{};
  void* context = api()->context_new(folder.c_str(), &error);
  if (context == nullptr) return std::unexpected(std::string(error.text));
  std::unique_ptr<WebContext> result(new WebContext());
  result->impl_ = std::make_unique<Impl>();
  result->impl_->context = context;
  return result;
}

namespace {

using DownloadRule = std::function<std::filesystem::path(const std::filesystem::path& proposed)>;

class ModuleWebWindow final : public WebWindow {
 public:
  ModuleWebWindow(EventLoop& loop, WebViewHandlers handlers)
      : loop_(loop), handlers_(std::move(handlers)), id_(loop.next_window_id()) {}
  ~ModuleWebWindow() override {
    if (window_ != nullptr) api()->window_free(window_);
  }
  ModuleWebWindow(const ModuleWebWindow&) = delete;
  ModuleWebWindow& operator=(const ModuleWebWindow&) = delete;

  void present() override { api()->window_present(window_); }
  void minimise() override { api()->window_minimise(window_); }
  std::uint64_t id() const override { return id_; }

  std::expected<void, std::string> build(WebContext& context, const WebWindowOptions& options) {
    VeskDesktopWindowCallbacks callbacks{};
    callbacks.data = this;
    callbacks.navigation = &on_navigation;
    callbacks.new_window = &on_new_window;
    callbacks.download_started = &on_download_started;
    callbacks.download_destination = &on_download_destination;
    callbacks.download_finished = &on_download_finished;
    callbacks.close_requested = &on_close_requested;
    VeskDesktopError error{};
    window_ = api()->window_new(context.impl().context, options.title.c_str(), options.width, options.height,
                                options.start_address.c_str(), &callbacks, &error);
    if (window_ == nullptr) return std::unexpected(std::string(error.text));
    return {};
  }

 private:
  static ModuleWebWindow& of(void* data) { return *static_cast<ModuleWebWindow*>(data); }

  // No exception may cross into the toolkit's C frames: a handler that
  // throws gets the cautious answer (no navigation, the proposed path).
  static int on_navigation(void* data, const char* address) {
    auto& self = of(data);
    try {
      return !self.handlers_.navigation || self.handlers_.navigation(address) ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }

  static void on_new_window(void* data, const char* address) {
    auto& self = of(data);
    try {
      if (self.handlers_.new_window) self.handlers_.new_window(address);
    } catch (...) {
    }
  }

  // The rule copies the handler: the download may end after the window.
  static void* on_download_started(void* data, const char* address) {
    auto& self = of(data);
    if (!self.handlers_.download) return nullptr;
    try {
      return new DownloadRule([handler = self.handlers_.download, from = std::string(address)](
                                  const std::filesystem::path& proposed) { return handler(from, proposed); });
    } catch (...) {
      return nullptr;
    }
  }

  static char* on_download_destination(void* rule, const char* proposed) {
    try {
      return copy_for_module((*static_cast<DownloadRule*>(rule))(proposed).string());
    } catch (...) {
      return nullptr;
    }
  }

  static void on_download_finished(void* rule) { delete static_cast<DownloadRule*>(rule); }

  static void on_close_requested(void* data) {
    auto& self = of(data);
    try {
      self.loop_.post(LoopEvent{LoopEventKind::kCloseRequested, self.id_});
    } catch (...) {
    }
  }

  EventLoop& loop_;
  WebViewHandlers handlers_;
  std::uint64_t id_;
  void* window_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<WebWindow>, std::string> create_web_window(EventLoop& target, WebContext& context,
                                                                         const WebWindowOptions& options,
                                                                         WebViewHandlers handlers) {
  if (!desktop_module()) return std::unexpected(kNoModule);
  auto window = std::make_unique<ModuleWebWindow>(target, std::move(handlers));
  if (auto built = window->build(context, options); !built) return std::unexpected(built.error());
  return window;
}

// ---------------------------------------------------------------- tray icon

struct TrayIcon::Impl {
  void* tray = nullptr;
  std::shared_ptr<MenuEventChannel> events;
  ~Impl() {
    if (tray != nullptr) api()->tray_free(tray);
  }

  static void on_activate(void* data, const char* item_id) {
    try {
      static_cast<Impl*>(data)->events->send(item_id);
    } catch (...) {  // a click lost rather than an exception in the toolkit
    }
  }
};

TrayIcon::~TrayIcon() = default;

bool TrayIcon::has_host() const { return api()->tray_host_present() != 0; }

std::expected<std::unique_ptr<TrayIcon>, TrayIcon::Error> TrayIcon::create(const std::string& id,
                                                                           const std::string& tooltip,
                                                                           const RgbaImage& image,
                                                                           std::span<const MenuEntry> menu,
                                                                           std::shared_ptr<MenuEventChannel> events) {
  if (!desktop_module()) return std::unexpected(Error{Failure::kIcon, kNoModule});
  std::set<std::string> ids;
  std::vector<VeskDesktopMenuItem> items;
  for (const auto& entry : menu) {
    if (entry.separator) {
      items.push_back(VeskDesktopMenuItem{nullptr, "", 1});
      continue;
    }
    if (entry.id.empty() || !ids.insert(entry.id).second) {
      return std::unexpected(Error{Failure::kMenu, "menu entry id missing or repeated: " + entry.id});
    }
    items.push_back(VeskDesktopMenuItem{entry.id.c_str(), entry.label.c_str(), entry.enabled ? 1 : 0});
  }
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return std::unexpected(Error{Failure::kImage, "the icon's size and pixel data disagree"});
  }

  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->impl_ = std::make_unique<Impl>();
  tray->impl_->events = std::move(events);
  VeskDesktopError error{};
  int made = api()->tray_new(id.c_str(), tooltip.c_str(), image.pixels.data(), image.width, image.height,
                             items.data(), items.size(), &Impl::on_activate, tray->impl_.get(), &tray->impl_->tray,
                             &error);
  if (made == VESK_DESKTOP_TRAY_IMAGE) return std::unexpected(Error{Failure::kImage, error.text});
  if (made != VESK_DESKTOP_TRAY_OK) return std::unexpected(Error{Failure::kIcon, error.text});
  return tray;
}

}  // namespace vesk::platform
