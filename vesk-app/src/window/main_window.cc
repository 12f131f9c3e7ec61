#include "window/main_window.h"

#include "platform/process/environment.h"
#include "window/navigation.h"

namespace vesk {

std::expected<MainWindow, std::string> create_main_window(platform::EventLoop& target,
                                                          const std::string& app_address,
                                                          platform::WebContext& context) {
  platform::WebWindowOptions options;
  options.title = window_title(app_address);
  options.width = kMainWindowWidth;
  options.height = kMainWindowHeight;
  options.start_address = app_address;
  options.browser_arguments = kBrowserArguments;

  platform::WebViewHandlers handlers;
  handlers.navigation = [origin = std::string(url_origin(app_address))](const std::string& address) {
    bool allowed = is_navigation_allowed(origin, address);
    if (!allowed) open_in_system_browser(address);
    return allowed;
  };
  handlers.new_window = [](const std::string& address) { open_in_system_browser(address); };
  handlers.download = [](const std::string&, const std::filesystem::path& proposed) {
    const std::optional<std::string> profile = platform::environment_variable("USERPROFILE");
    // The toolkit refuses to write over an existing file, so a repeated
    // download takes the next free name instead of failing.
    return first_free_path(download_destination(proposed, profile), [](const std::filesystem::path& p) {
      std::error_code ec;
      return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
    });
  };

  auto window = platform::create_web_window(target, context, options, std::move(handlers));
  if (!window) return std::unexpected(window.error());
  return MainWindow(std::move(*window));
}

}  // namespace vesk
