// Win32 implementation of desktop.h: a message loop on a hidden window,
// the tray through the shell's notification icon. There is no embedded web
// view (its SDK is not part of this build): a window's address opens in
// the default browser instead, and the navigation, new-window and download
// handlers are never asked.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <system_error>

#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/text/win32_text.h"

namespace vesk::platform {

namespace {

constexpr UINT kPostedMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT_PTR kWakeTimer = 1;
constexpr wchar_t kLoopClass[] = L"LumivaneVeskLoop";
constexpr wchar_t kTrayClass[] = L"LumivaneVeskTray";

bool register_class(const wchar_t* name, WNDPROC procedure) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = procedure;
  wc.hInstance = ::GetModuleHandleW(nullptr);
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

}  // namespace

// ---------------------------------------------------------------- event loop

namespace {

// What the loop's window procedure reaches: the queue of posted events and
// the loop's own delivery.
struct LoopWindow {
  std::function<void(const LoopEvent&)> deliver;
  std::deque<LoopEvent> queued;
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
  impl.handler(event, loop, flow);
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
      target->deliver(LoopEvent{LoopEventKind::kWakeUp, 0});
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

void open_in_browser(const std::string& address) {
  (void)spawn_detached("rundll32", {"url.dll,FileProtocolHandler", address}, Reap::kNo);
}

// Stands for the window: the page is in the default browser, and bringing
// the window to the front opens it there again. The user closes the
// browser's tab, never this window, so no close request is ever posted.
class BrowserWindow final : public WebWindow {
 public:
  BrowserWindow(std::uint64_t id, std::string address) : id_(id), address_(std::move(address)) {}
  void present() override { open_in_browser(address_); }
  // The browser's window is the user's own; nothing to minimise here.
  void minimise() override {}
  std::uint64_t id() const override { return id_; }

 private:
  std::uint64_t id_;
  std::string address_;
};

}  // namespace

std::expected<std::unique_ptr<WebWindow>, std::string> create_web_window(EventLoop& target, WebContext&,
                                                                         const WebWindowOptions& options,
                                                                         WebViewHandlers) {
  open_in_browser(options.start_address);
  return std::make_unique<BrowserWindow>(target.next_window_id(), options.start_address);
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
    const UINT chosen = static_cast<UINT>(
        ::TrackPopupMenu(popup, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, window, nullptr));
    ::DestroyMenu(popup);
    if (chosen >= 1 && chosen <= menu.size() && menu[chosen - 1].enabled) events->send(menu[chosen - 1].id);
  }
};

LRESULT CALLBACK tray_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* impl = window_owner<TrayWindow>(window, message, lparam);
  if (impl != nullptr && message == kTrayMessage) {
    const UINT event = LOWORD(lparam);
    if (event == WM_RBUTTONUP || event == WM_LBUTTONUP || event == WM_CONTEXTMENU) impl->show_menu();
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
