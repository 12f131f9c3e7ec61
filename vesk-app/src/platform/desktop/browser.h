// Opening addresses in the user's default browser.
#ifndef VESK_PLATFORM_DESKTOP_BROWSER_H_
#define VESK_PLATFORM_DESKTOP_BROWSER_H_

#include <cstdint>
#include <string>

namespace vesk {

// "http://127.0.0.1:{port}/", the address of this program's settings page.
std::string settings_url(std::uint16_t port);

// Hands `address` to the desktop's opener (the default browser or mail
// program) without waiting for it. A failure to start it is dropped.
void open_address_outside(const std::string& address);

// Opens the settings page of the instance on `port` in the default browser
// (open_address_outside), without waiting for it. A failure to open is dropped:
// nothing is logged and nothing is returned.
void open_settings_in_browser(std::uint16_t port);

}  // namespace vesk

#endif  // VESK_PLATFORM_DESKTOP_BROWSER_H_
