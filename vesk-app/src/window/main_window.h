// The desktop window on the web invoicing application: one web view that
// keeps browsing inside the application, hands every other address to the
// default browser, never opens a second window and saves downloads to the
// user's Downloads folder.
//
//   auto window = create_main_window(loop, app_url, context);
//   if (!window) log_error("window: " + window.error());
//
// Thread-safety: the event loop's thread only, like the toolkit.
#ifndef VESK_WINDOW_MAIN_WINDOW_H_
#define VESK_WINDOW_MAIN_WINDOW_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/desktop/desktop.h"

namespace vesk {

inline constexpr int kMainWindowWidth = 1366;  // logical pixels
inline constexpr int kMainWindowHeight = 860;
// Replaces the web view's own default arguments (WebView2): the page may
// reach this program and other services on the local network.
inline constexpr const char* kBrowserArguments =
    "--disable-features=LocalNetworkAccessChecks,PrivateNetworkAccessSendPreflights,"
    "BlockInsecurePrivateNetworkRequests";

// The window and its web view, created and destroyed together.
class MainWindow {
 public:
  explicit MainWindow(std::unique_ptr<platform::WebWindow> window) : window_(std::move(window)) {}

  void present() { window_->present(); }
  void minimise() { window_->minimise(); }
  std::uint64_t id() const { return window_->id(); }

 private:
  std::unique_ptr<platform::WebWindow> window_;
};

// Opens a window on `app_address` as given, titled by window_title, with
// the web view's data in `context`. The navigation rule keeps
// url_origin(app_address). Failure: the toolkit's error text.
[[nodiscard]] std::expected<MainWindow, std::string> create_main_window(platform::EventLoop& target,
                                                                        const std::string& app_address,
                                                                        platform::WebContext& context);

}  // namespace vesk

#endif  // VESK_WINDOW_MAIN_WINDOW_H_
