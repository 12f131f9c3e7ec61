// The channel on which the tray menu reports clicks: the toolkit's callback
// sends the clicked item's id, the tray loop drains it on each wake-up.
//
//   auto events = std::make_shared<MenuEventChannel>();
//   events->send("quit");
//   while (auto id = events->try_receive()) { ... }
//
// Thread-safety: every member may be called from any thread.
#ifndef VESK_PLATFORM_DESKTOP_MENU_EVENTS_H_
#define VESK_PLATFORM_DESKTOP_MENU_EVENTS_H_

#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace vesk::platform {

class MenuEventChannel {
 public:
  void send(std::string item_id) {
    std::lock_guard lock(mu_);
    ids_.push_back(std::move(item_id));
  }

  // The oldest click not yet taken, or none at once when there is none.
  std::optional<std::string> try_receive() {
    std::lock_guard lock(mu_);
    if (ids_.empty()) return std::nullopt;
    std::string id = std::move(ids_.front());
    ids_.pop_front();
    return id;
  }

 private:
  std::mutex mu_;
  std::deque<std::string> ids_;  // guarded by mu_
};

}  // namespace vesk::platform

#endif  // VESK_PLATFORM_DESKTOP_MENU_EVENTS_H_
