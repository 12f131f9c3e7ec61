#include "window/navigation.h"

#include "base/product.h"
#include "config/config.h"
#include "platform/process/environment.h"
#include "platform/desktop/browser.h"

namespace vesk {

std::string_view url_origin(std::string_view address) {
  std::size_t from = 0;
  if (auto scheme_end = address.find("://"); scheme_end != std::string_view::npos) from = scheme_end + 3;
  auto slash = address.find('/', from);
  return slash == std::string_view::npos ? address : address.substr(0, slash);
}

bool is_navigation_allowed(std::string_view app_origin, std::string_view address) {
  const std::string_view origin = url_origin(address);
  if (origin == app_origin) return true;
  if (auto sep = app_origin.find("://"); sep != std::string_view::npos) {
    std::string_view host = app_origin.substr(sep + 3);
    if (host.starts_with("app")) {
      std::string sibling(app_origin.substr(0, sep));
      sibling += "://auth";
      sibling += host.substr(3);
      if (origin == sibling) return true;
    }
  }
  for (std::string_view sign_in : kSignInOrigins) {
    if (origin == sign_in) return true;
  }
  return address.starts_with("about:") || address.starts_with("blob:") || address.starts_with("data:");
}

bool may_open_outside(std::string_view address) {
  return address.starts_with("https://") || address.starts_with("http://") || address.starts_with("mailto:");
}

void open_in_system_browser(std::string_view address) {
  if (!may_open_outside(address)) return;
  open_address_outside(std::string(address));
}

std::string window_title(std::string_view app_address) {
  std::string title(kProductName);
  if (url_origin(app_address) != kProductionOrigin) title += " \u2014 TEST";
  return title;
}

std::filesystem::path download_destination(const std::filesystem::path& proposed,
                                           const std::optional<std::string>& user_profile) {
  const std::filesystem::path name = proposed.filename();
  // Appending an empty name or ".." would point at the Downloads folder itself or its parent, not
  // at a file.
  if (!user_profile || name.empty() || name == "." || name == "..") return proposed;
  return platform::path_from_utf8(*user_profile) / "Downloads" / name;
}

std::filesystem::path first_free_path(const std::filesystem::path& path,
                                      const std::function<bool(const std::filesystem::path&)>& exists) {
  if (!exists(path)) return path;
  const std::string stem = path.stem().string();
  const std::string extension = path.extension().string();
  for (int n = 1; n < 1000; ++n) {
    auto candidate = path.parent_path() / (stem + " (" + std::to_string(n) + ")" + extension);
    if (!exists(candidate)) return candidate;
  }
  // With all 999 numbered names taken, the caller gets back a path that exists.
  return path;
}

}  // namespace vesk
