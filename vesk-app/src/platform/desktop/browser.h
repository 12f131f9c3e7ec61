// Opening addresses in the user's default browser.
#ifndef VESK_PLATFORM_DESKTOP_BROWSER_H_
#define VESK_PLATFORM_DESKTOP_BROWSER_H_

#include <cstdint>
#include <string>

namespace vesk {

// "http://127.0.0.1:{port}/", the address of this program's settings page.
std::string settings_url(std::uint16_t port);

// Opens the settings page of the instance on `port` in the default browser
// through xdg-open, without waiting for it. A failure to open is dropped:
// nothing is logged and nothing is returned.
void open_settings_in_browser(std::uint16_t port);

}  // namespace vesk

#endif  // VESK_PLATFORM_DESKTOP_BROWSER_H_
