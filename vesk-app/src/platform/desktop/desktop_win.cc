// Win32 implementation of desktop.h: a message loop on a hidden window,
// the tray through the shell's notification icon, and the window's web
// view through the installed WebView2 runtime (webview2_win.h). Without a
// usable runtime a window cannot be made; its address then opens in the
// default browser, so the shop still reaches the application.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <system_error>

#include "platform/desktop/browser.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/desktop/webview2_win.h"
#include "platform/text/win32_text.h"

namespace vesk::platform {

namespace {

constexpr UINT kPostedMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT_PTR kWakeTimer = 1;
constexpr wchar_t kLoopClass[] = L"LumivaneVeskLoop";
constexpr wchar_t kTrayClass[] = L"LumivaneVeskTray";

// The arrow and the window's colour serve the visible window; hidden ones
// never draw.
bool register_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = name;
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND create_hidden_window(const wchar_t* class_name, void* owner) {
  return ::CreateWindowExW(0, class_name, L"", 0, 0, 0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                           owner);
}

// Stores the owner passed to CreateWindowExW in the window and returns it.
template <typename T>
T* window_owner(HWND window, UINT message, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  return reinterpret_cast<T*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
}

// Windows 10's per-monitor DPI functions, looked up so that the service
// still starts on a system without them (the window then scales as a
// whole).
template <typename Function>
Function user32_function(const char* name) {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  return user32 == nullptr ? nullptr
                           : reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(user32, name)));
}

// Windows and the web view draw at each monitor's own scale: window sizes
// are then in device pixels, and a logical size is scaled by the window's
// DPI.
void declare_per_monitor_dpi_awareness() {
  if (auto set = user32_function<decltype(&::SetProcessDpiAwarenessContext)>("SetProcessDpiAwarenessContext")) {
    if (set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) || set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE)) return;
  }
  ::SetProcessDPIAware();
}

UINT window_dpi(HWND window) {
  if (auto dpi_for = user32_function<decltype(&::GetDpiForWindow)>("GetDpiForWindow")) return dpi_for(window);
  HDC screen = ::GetDC(window);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(window, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// The outer size of a window of `style` whose inner size is width x height
// logical pixels at `dpi`.
SIZE outer_size(int width, int height, DWORD style, UINT dpi) {
  RECT rect{0, 0, ::MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
            ::MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  if (auto adjust = user32_function<decltype(&::AdjustWindowRectExForDpi)>("AdjustWindowRectExForDpi")) {
    adjust(&rect, style, FALSE, 0, dpi);
  } else {
    ::AdjustWindowRectEx(&rect, style, FALSE, 0);
  }
  return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

}  // namespace

// ---------------------------------------------------------------- event loop

namespace {

// What the loop's window procedure reaches: the queue of posted events and
// the loop's own delivery. While the handler runs (a window waits for its
// web view in a message loop of its own), nothing is delivered: the
// posted events wait for the handler's return, a wake-up is dropped (the
// handler's return sets the next one).
struct LoopWindow {
  std::function<void(const LoopEvent&)> deliver;
  std::deque<LoopEvent> queued;
  bool busy = false;
  std::size_t held = 0;  // posted messages put off while busy
};

LRESULT CALLBACK loop_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace

struct EventLoop::Impl {
  Handler handler;
  HWND window = nullptr;
  LoopWindow target;
};

EventLoop::~EventLoop() {
  if (impl_ && impl_->window != nullptr) ::DestroyWindow(impl_->window);
}

std::expected<std::unique_ptr<EventLoop>, EventLoop::Error> EventLoop::create() {
  auto failed = [](std::string text) { return std::unexpected(Error{Failure::kDesktop, std::move(text)}); };
  declare_per_monitor_dpi_awareness();
  // The web view lives in a single-threaded apartment on this thread. A
  // failure shows when a window's web view cannot start.
  (void)::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (!register_class(kLoopClass, loop_procedure)) {
    return failed("cannot register the loop's window class: " + win32_error_text(::GetLastError()));
  }
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->impl_ = std::make_unique<Impl>();
  loop->impl_->target.deliver = [l = loop.get()](const LoopEvent& event) { dispatch(*l, event); };
  loop->impl_->window = create_hidden_window(kLoopClass, &loop->impl_->target);
  if (loop->impl_->window == nullptr) {
    return failed("cannot create the loop's window: " + win32_error_text(::GetLastError()));
  }
  return loop;
}

void EventLoop::dispatch(EventLoop& loop, const LoopEvent& event) {
  Impl& impl = *loop.impl_;
  if (!impl.handler) return;
  ControlFlow flow;
  impl.target.busy = true;
  impl.handler(event, loop, flow);
  impl.target.busy = false;
  for (; impl.target.held > 0; --impl.target.held) ::PostMessageW(impl.window, kPostedMessage, 0, 0);
  if (auto code = flow.exit_code()) {
    // The handler's state goes before the process ends.
    impl.handler = nullptr;
    exit_process(*code);
  }
  ::KillTimer(impl.window, kWakeTimer);
  if (auto when = flow.wake_at()) {
    auto delay = std::chrono::ceil<std::chrono::milliseconds>(*when - std::chrono::steady_clock::now());
    const auto ms = static_cast<UINT>(std::clamp<std::int64_t>(delay.count(), USER_TIMER_MINIMUM, 0x7FFFFFFF));
    ::SetTimer(impl.window, kWakeTimer, ms, nullptr);
  }
}

namespace {

LRESULT CALLBACK loop_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* target = window_owner<LoopWindow>(window, message, lparam);
  if (target != nullptr) {
    if (message == WM_TIMER && wparam == kWakeTimer) {
      ::KillTimer(window, kWakeTimer);
      if (!target->busy) target->deliver(LoopEvent{LoopEventKind::kWakeUp, 0});
      return 0;
    }
    if (message == kPostedMessage && target->busy) {
      ++target->held;
      return 0;
    }
    if (message == kPostedMessage && !target->queued.empty()) {
      LoopEvent event = target->queued.front();
      target->queued.pop_front();
      target->deliver(event);
      return 0;
    }
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void EventLoop::run(Handler handler) {
  impl_->handler = std::move(handler);
  dispatch(*this, LoopEvent{LoopEventKind::kStarted, 0});
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  // WM_QUIT: nobody here posts it; end as an exit without a code would.
  impl_->handler = nullptr;
  exit_process(0);
}

void EventLoop::post(LoopEvent event) {
  impl_->target.queued.push_back(event);
  ::PostMessageW(impl_->window, kPostedMessage, 0, 0);
}

// ---------------------------------------------------------------- web view

struct WebContext::Impl {
  std::filesystem::path folder;
};

WebContext::~WebContext() = default;

std::expected<std::unique_ptr<WebContext>, std::string> WebContext::create(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + narrow(folder.wstring()) + ": " + ec.message());
  std::unique_ptr<WebContext> context(new WebContext());
  context->impl_ = std::make_unique<Impl>(Impl{folder});
  return context;
}

namespace {

using webview2::ComRef;

constexpr wchar_t kWindowClass[] = L"LumivaneVeskWindow";
constexpr DWORD kWindowStyle = WS_OVERLAPPEDWINDOW;
// How long a window waits for the runtime to start its web view; a cold
// start on a slow till takes seconds, a hung runtime would hold the tray.
constexpr auto kRuntimeAnswerWait = std::chrono::seconds(30);

// Runs the thread's messages until `done` or the deadline; false at the
// deadline (or when the loop was asked to quit, which is passed on).
bool pump_until(const bool& done, std::chrono::steady_clock::time_point deadline) {
  while (!done) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    ::MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left.count()), QS_ALLINPUT,
                                  MWMO_INPUTAVAILABLE);
    MSG message;
    while (!done && ::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        ::PostQuitMessage(static_cast<int>(message.wParam));
        return false;
      }
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
  }
  return true;
}

// What the runtime's completion handlers report to the waiting window.
struct PendingWebView {
  bool done = false;
  bool abandoned = false;  // the window gave up waiting
  std::string failure;
  ComRef<webview2::Controller> controller;

  void fail(std::string text) {
    failure = std::move(text);
    done = true;
  }
};

// Starts the environment and then its controller in `parent`; the
// outcome arrives in `pending` through the thread's message loop.
std::expected<void, std::string> start_web_view(const webview2::Runtime& runtime, const std::filesystem::path& folder,
                                                const std::string& browser_arguments, HWND parent,
                                                std::shared_ptr<PendingWebView> pending) {
  using namespace webview2;
  ComRef<EnvironmentOptions> options(make_environment_options(widen(browser_arguments)));
  ComRef<EnvironmentCompletedHandler> on_environment(make_handler(std::function<HRESULT(HRESULT, Environment*)>(
      [pending, parent](HRESULT result, Environment* environment) -> HRESULT {
        if (pending->abandoned) return S_OK;
        if (FAILED(result) || environment == nullptr) {
          pending->fail("the WebView2 runtime could not create its environment: " + hresult_text(result));
          return S_OK;
        }
        ComRef<ControllerCompletedHandler> on_controller(make_handler(std::function<HRESULT(HRESULT, Controller*)>(
            [pending](HRESULT made, Controller* controller) -> HRESULT {
              if (pending->abandoned) {
                // Too late: the window is gone, and so goes the web view.
                if (SUCCEEDED(made) && controller != nullptr) controller->vtbl->Close(controller);
                return S_OK;
              }
              if (FAILED(made) || controller == nullptr) {
                pending->fail("the WebView2 runtime could not create the web view: " + hresult_text(made));
                return S_OK;
              }
              pending->controller = ComRef<Controller>::share(controller);
              pending->done = true;
              return S_OK;
            })));
        const HRESULT started =
            environment->vtbl->CreateCoreWebView2Controller(environment, parent, on_controller.get());
        if (FAILED(started)) {
          pending->fail("the WebView2 runtime refused to create the web view: " + hresult_text(started));
        }
        return S_OK;
      })));
  const HRESULT started = runtime.create_environment(true, static_cast<int>(runtime.type), folder.c_str(),
                                                     options.get(), on_environment.get());
  if (FAILED(started)) {
    return std::unexpected("the WebView2 runtime in " + narrow(runtime.folder.wstring()) +
                           " refused to start: " + hresult_text(started));
  }
  return {};
}

// The address an event's arguments name, the runtime's string freed; none
// when it cannot be read.
template <typename Args>
std::optional<std::string> address_of(Args* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->vtbl->get_Uri(args, &uri)) || uri == nullptr) return std::nullopt;
  return narrow(webview2::take_runtime_string(uri));
}

// A top-level window filled by the runtime's web view.
class WebViewWindow final : public WebWindow {
 public:
  WebViewWindow(EventLoop& loop, std::uint64_t id, WebViewHandlers handlers)
      : loop_(loop), id_(id), handlers_(std::make_shared<WebViewHandlers>(std::move(handlers))) {}

  ~WebViewWindow() override {
    // The web view goes before its window.
    close_web_view();
    if (window_ != nullptr) ::DestroyWindow(window_);
  }

  void present() override {
    if (::IsIconic(window_)) ::ShowWindow(window_, SW_RESTORE);
    ::SetForegroundWindow(window_);
  }
  void minimise() override { ::ShowWindow(window_, SW_MINIMIZE); }
  std::uint64_t id() const override { return id_; }

  // The window itself, shown at its inner size in logical pixels.
  std::expected<void, std::string> create_window(const WebWindowOptions& options) {
    static const bool registered = register_class(kWindowClass, procedure);
    if (!registered) return std::unexpected("cannot register the window's class: " + win32_error_text(::GetLastError()));
    window_ = ::CreateWindowExW(0, kWindowClass, widen(options.title).c_str(), kWindowStyle, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                ::GetModuleHandleW(nullptr), this);
    if (window_ == nullptr) return std::unexpected("cannot create the window: " + win32_error_text(::GetLastError()));
    const SIZE size = outer_size(options.width, options.height, kWindowStyle, window_dpi(window_));
    ::SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    ::ShowWindow(window_, SW_SHOWNORMAL);
    ::UpdateWindow(window_);
    return {};
  }

  // The web view in the window, on the start address, with the handlers.
  std::expected<void, std::string> create_web_view(const webview2::Runtime& runtime,
                                                   const std::filesystem::path& folder,
                                                   const WebWindowOptions& options) {
    using namespace webview2;
    auto pending = std::make_shared<PendingWebView>();
    if (auto started = start_web_view(runtime, folder, options.browser_arguments, window_, pending); !started) {
      return started;
    }
    if (!pump_until(pending->done, std::chrono::steady_clock::now() + kRuntimeAnswerWait)) {
      pending->abandoned = true;
      return std::unexpected("the WebView2 runtime did not create the web view within " +
                             std::to_string(kRuntimeAnswerWait.count()) + " s");
    }
    if (!pending->failure.empty()) return std::unexpected(pending->failure);
    controller_ = std::move(pending->controller);
    Controller* controller = controller_.get();

    RECT bounds{};
    ::GetClientRect(window_, &bounds);
    controller->vtbl->put_Bounds(controller, bounds);
    controller->vtbl->put_IsVisible(controller, TRUE);
    HRESULT result = controller->vtbl->get_CoreWebView2(controller, web_view_.put());
    if (FAILED(result) || !web_view_) {
      return std::unexpected("the WebView2 runtime gave no web view: " + hresult_text(result));
    }
    WebView* view = web_view_.get();

    auto handlers = handlers_;
    ComRef<NavigationStartingHandler> on_navigation(make_handler(
        std::function<HRESULT(WebView*, NavigationStartingArgs*)>([handlers](WebView*, NavigationStartingArgs* args) {
          // An address that cannot be read is not let through.
          const std::optional<std::string> uri = address_of(args);
          const bool allowed = uri && (!handlers->navigation || handlers->navigation(*uri));
          if (!allowed) args->vtbl->put_Cancel(args, TRUE);
          return S_OK;
        })));
    result = view->vtbl->add_NavigationStarting(view, on_navigation.get(), &navigation_token_);
    if (FAILED(result)) return std::unexpected("the web view took no navigation handler: " + hresult_text(result));
    navigation_added_ = true;

    ComRef<NewWindowRequestedHandler> on_new_window(make_handler(
        std::function<HRESULT(WebView*, NewWindowRequestedArgs*)>([handlers](WebView*, NewWindowRequestedArgs* args) {
          if (const std::optional<std::string> uri = address_of(args); uri && handlers->new_window) {
            handlers->new_window(*uri);
          }
          // Handled, and no window given: none opens.
          args->vtbl->put_Handled(args, TRUE);
          return S_OK;
        })));
    result = view->vtbl->add_NewWindowRequested(view, on_new_window.get(), &new_window_token_);
    if (FAILED(result)) return std::unexpected("the web view took no new-window handler: " + hresult_text(result));
    new_window_added_ = true;

    // Runtimes before 1.0.902 have no download event: their downloads keep
    // the runtime's own folder, the user's Downloads.
    view->vtbl->QueryInterface(view, kIidWebView4, reinterpret_cast<void**>(web_view4_.put()));
    if (WebView4* view4 = web_view4_.get()) {
      ComRef<DownloadStartingHandler> on_download(make_handler(
          std::function<HRESULT(WebView*, DownloadStartingArgs*)>([handlers](WebView*, DownloadStartingArgs* args) {
            LPWSTR path = nullptr;
            if (!handlers->download || FAILED(args->vtbl->get_ResultFilePath(args, &path))) return S_OK;
            const std::filesystem::path proposed(take_runtime_string(path));
            // The runtime names no address here; the choice needs none.
            const std::filesystem::path chosen = handlers->download("", proposed);
            if (chosen != proposed) args->vtbl->put_ResultFilePath(args, chosen.c_str());
            return S_OK;
          })));
      result = view4->vtbl->add_DownloadStarting(view4, on_download.get(), &download_token_);
      if (FAILED(result)) return std::unexpected("the web view took no download handler: " + hresult_text(result));
      download_added_ = true;
    }

    result = view->vtbl->Navigate(view, widen(options.start_address).c_str());
    if (FAILED(result)) {
      return std::unexpected("the web view cannot open " + options.start_address + ": " + hresult_text(result));
    }
    return {};
  }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* self = window_owner<WebViewWindow>(window, message, lparam);
    if (self != nullptr) {
      switch (message) {
        case WM_CLOSE:
          // The loop decides; the window stays until it is destroyed.
          self->loop_.post(LoopEvent{LoopEventKind::kCloseRequested, self->id_});
          return 0;
        case WM_SIZE:
          if (self->controller_) {
            RECT bounds{};
            ::GetClientRect(window, &bounds);
            self->controller_.get()->vtbl->put_Bounds(self->controller_.get(), bounds);
          }
          return 0;
        case WM_MOVE:
          if (self->controller_) {
            self->controller_.get()->vtbl->NotifyParentWindowPositionChanged(self->controller_.get());
          }
          break;
        case WM_DPICHANGED: {
          const auto* suggested = reinterpret_cast<const RECT*>(lparam);
          ::SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
          return 0;
        }
        case WM_NCDESTROY:
          ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
          break;
        default:
          break;
      }
    }
    return ::DefWindowProcW(window, message, wparam, lparam);
  }

  void close_web_view() {
    if (webview2::WebView* view = web_view_.get()) {
      if (navigation_added_) view->vtbl->remove_NavigationStarting(view, navigation_token_);
      if (new_window_added_) view->vtbl->remove_NewWindowRequested(view, new_window_token_);
    }
    if (webview2::WebView4* view4 = web_view4_.get(); view4 != nullptr && download_added_) {
      view4->vtbl->remove_DownloadStarting(view4, download_token_);
    }
    web_view4_.reset();
    web_view_.reset();
    if (webview2::Controller* controller = controller_.get()) controller->vtbl->Close(controller);
    controller_.reset();
  }

  EventLoop& loop_;
  std::uint64_t id_;
  std::shared_ptr<WebViewHandlers> handlers_;
  HWND window_ = nullptr;
  ComRef<webview2::Controller> controller_;
  ComRef<webview2::WebView> web_view_;
  ComRef<webview2::WebView4> web_view4_;
  EventRegistrationToken navigation_token_{};
  EventRegistrationToken new_window_token_{};
  EventRegistrationToken download_token_{};
  bool navigation_added_ = false;
  bool new_window_added_ = false;
  bool download_added_ = false;
};

}  // namespace

std::expected<std::unique_ptr<WebWindow>, std::string> create_web_window(EventLoop& target, WebContext& context,
                                                                         const WebWindowOptions& options,
                                                                         WebViewHandlers handlers) {
  // Whatever keeps the window from being made, the shop still reaches the
  // application: in the default browser.
  auto fall_back = [&](const std::string& why) -> std::unexpected<std::string> {
    open_address_outside(options.start_address);
    return std::unexpected(why + "; opened " + options.start_address + " in the default browser");
  };
  auto runtime = webview2::load_runtime();
  if (!runtime) return fall_back(runtime.error());
  auto window = std::make_unique<WebViewWindow>(target, target.next_window_id(), std::move(handlers));
  if (auto made = window->create_window(options); !made) return fall_back(made.error());
  // On failure the window goes again (web view first) with `window`.
  if (auto made = window->create_web_view(*runtime, context.impl().folder, options); !made) {
    return fall_back(made.error());
  }
  return window;
}

// ---------------------------------------------------------------- tray icon

namespace {

// What the icon's window procedure reaches: the menu and its channel.
struct TrayWindow {
  HWND window = nullptr;
  std::vector<MenuEntry> menu;
  std::shared_ptr<MenuEventChannel> events;

  void show_menu() {
    HMENU popup = ::CreatePopupMenu();
    if (popup == nullptr) return;
    for (std::size_t i = 0; i < menu.size(); ++i) {
      const MenuEntry& entry = menu[i];
      if (entry.separator) {
        ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
      } else {
        ::AppendMenuW(popup, MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED), i + 1, widen(entry.label).c_str());
      }
    }
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if the window is
    // in the foreground.
    ::SetForegroundWindow(window);
    // The chosen entry arrives as WM_COMMAND with its number.
    ::TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr);
    ::PostMessageW(window, WM_NULL, 0, 0);
    ::DestroyMenu(popup);
  }

  // Entry number `chosen` (from 1) was clicked.
  void choose(std::size_t chosen) {
    if (chosen >= 1 && chosen <= menu.size() && !menu[chosen - 1].separator && menu[chosen - 1].enabled) {
      events->send(menu[chosen - 1].id);
    }
  }
};

LRESULT CALLBACK tray_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* impl = window_owner<TrayWindow>(window, message, lparam);
  if (impl != nullptr && message == kTrayMessage) {
    const UINT event = LOWORD(lparam);
    if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) impl->show_menu();
    return 0;
  }
  if (impl != nullptr && message == WM_COMMAND && HIWORD(wparam) == 0) {
    impl->choose(LOWORD(wparam));
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// A 32-bit icon from RGBA rows (top to bottom).
std::expected<HICON, std::string> make_icon(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return std::unexpected("image of " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                           " with " + std::to_string(image.pixels.size()) + " bytes");
  }
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.width;
  header.bV5Height = -image.height;  // top-down
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  HDC screen = ::GetDC(nullptr);
  void* bits = nullptr;
  HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, &bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  if (color == nullptr || bits == nullptr) return std::unexpected("cannot create the icon's bitmap");
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {  // RGBA to BGRA
    out[i] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i];
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(color);
  if (mask != nullptr) ::DeleteObject(mask);
  if (icon == nullptr) return std::unexpected("cannot create the icon: " + win32_error_text(::GetLastError()));
  return icon;
}

}  // namespace

struct TrayIcon::Impl {
  TrayWindow target;
  HICON icon = nullptr;
  NOTIFYICONDATAW data{};
  bool added = false;
};

TrayIcon::~TrayIcon() {
  if (!impl_) return;
  if (impl_->added) ::Shell_NotifyIconW(NIM_DELETE, &impl_->data);
  if (impl_->target.window != nullptr) ::DestroyWindow(impl_->target.window);
  if (impl_->icon != nullptr) ::DestroyIcon(impl_->icon);
}

// The notification area took the icon: the task bar shows it.
bool TrayIcon::has_host() const { return impl_ && impl_->added; }

std::expected<std::unique_ptr<TrayIcon>, TrayIcon::Error> TrayIcon::create(const std::string&,
                                                                           const std::string& tooltip,
                                                                           const RgbaImage& image,
                                                                           std::span<const MenuEntry> menu,
                                                                           std::shared_ptr<MenuEventChannel> events) {
  std::set<std::string> ids;
  for (const auto& entry : menu) {
    if (entry.separator) continue;
    if (entry.id.empty() || !ids.insert(entry.id).second) {
      return std::unexpected(Error{Failure::kMenu, "menu entry id missing or repeated: " + entry.id});
    }
  }
  auto icon = make_icon(image);
  if (!icon) return std::unexpected(Error{Failure::kImage, icon.error()});

  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->impl_ = std::make_unique<Impl>();
  Impl& impl = *tray->impl_;
  impl.icon = *icon;
  impl.target.menu.assign(menu.begin(), menu.end());
  impl.target.events = std::move(events);
  if (!register_class(kTrayClass, tray_procedure) ||
      (impl.target.window = create_hidden_window(kTrayClass, &impl.target)) == nullptr) {
    return std::unexpected(Error{Failure::kIcon, "cannot create the icon's window: " +
                                                     win32_error_text(::GetLastError())});
  }
  impl.data.cbSize = sizeof impl.data;
  impl.data.hWnd = impl.target.window;
  impl.data.uID = 1;
  impl.data.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP;
  impl.data.uCallbackMessage = kTrayMessage;
  impl.data.hIcon = impl.icon;
  const std::wstring tip = widen(tooltip).substr(0, std::size(impl.data.szTip) - 1);
  std::copy(tip.begin(), tip.end(), impl.data.szTip);
  if (!::Shell_NotifyIconW(NIM_ADD, &impl.data)) {
    return std::unexpected(Error{Failure::kIcon, "the notification area refused the icon"});
  }
  impl.added = true;
  return tray;
}

}  // namespace vesk::platform
