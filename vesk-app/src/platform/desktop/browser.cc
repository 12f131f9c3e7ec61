#include "platform/desktop/browser.h"

#include "platform/process/process.h"

namespace vesk {

std::string settings_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/";
}

void open_address_outside(const std::string& address) {
  (void)platform::spawn_detached("xdg-open", {address}, platform::Reap::kInBackground);
}

void open_settings_in_browser(std::uint16_t port) { open_address_outside(settings_url(port)); }

}  // namespace vesk
