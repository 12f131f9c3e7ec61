// What the web view window keeps, what it hands to the default browser and
// where its downloads go. Plain functions: the toolkit layer calls them from
// its navigation, new-window and download callbacks.
//
//   std::string app = url_origin(app_url);
//   if (!is_navigation_allowed(app, target)) open_in_system_browser(target);
//
// Every comparison is byte for byte and case-sensitive; nothing is
// normalised (no lower-casing, no default ports, no trailing "/").
#ifndef VESK_WINDOW_NAVIGATION_H_
#define VESK_WINDOW_NAVIGATION_H_

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The two origins of the outside account sign-in service whose pages the
// application opens for signing in (build settings).
inline constexpr std::array<std::string_view, 2> kSignInOrigins = {VESK_SIGNIN_ORIGIN_1,
                                                                   VESK_SIGNIN_ORIGIN_2};

// The leading part of `address` up to the first "/" after its "://" (or
// after its start when it has none), or the whole address when no such "/"
// follows: "https://app.x/p?q" gives "https://app.x", "about:blank" and
// "https://app.x?q" give themselves, "data:text/html,..." gives "data:text".
std::string_view url_origin(std::string_view address);

// Whether the window may show `address` while its application has the
// origin `app_origin`: the application's own origin; its "auth" sibling
// (S://appR allows S://authR); one of kSignInOrigins; or an about:, blob:
// or data: address.
bool is_navigation_allowed(std::string_view app_origin, std::string_view address);

// Whether `address` may be handed to the desktop's opener: it begins with
// "https://", "http://" or "mailto:" (case-sensitive).
bool may_open_outside(std::string_view address);

// Hands `address` to the user's default browser or mail program when
// may_open_outside allows it; drops it silently otherwise. Does not wait and
// never fails toward the caller.
void open_in_system_browser(std::string_view address);

// The window title: the product name on the production application, else
// the product name followed by " — TEST".
std::string window_title(std::string_view app_address);

// Where a download goes. With `user_profile` (UTF-8) set and a file name in
// `proposed`, the file goes to user_profile/Downloads/{name}; otherwise
// `proposed` stays. "." and ".." do not count as file names.
std::filesystem::path download_destination(const std::filesystem::path& proposed,
                                           const std::optional<std::string>& user_profile);

// `path` itself when nothing exists there, else the first free
// "{stem} ({n}){extension}" beside it (n from 1 to 999), else `path`.
std::filesystem::path first_free_path(const std::filesystem::path& path,
                                      const std::function<bool(const std::filesystem::path&)>& exists);

}  // namespace vesk

#endif  // VESK_WINDOW_NAVIGATION_H_
