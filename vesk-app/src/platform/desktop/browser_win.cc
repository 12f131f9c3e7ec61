// Windows backend of browser.h: url.dll's protocol handler opens the
// address in the default browser (no shell parses the address).
#include "platform/desktop/browser.h"

#include "platform/process/process.h"

namespace vesk {

std::string settings_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

void open_settings_in_browser(std::uint16_t port) {
  (void)platform::spawn_detached("rundll32", {"url.dll,FileProtocolHandler", settings_url(port)},
                                 platform::Reap::kNo);
}

}  // namespace vesk
