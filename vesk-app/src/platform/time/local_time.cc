#include "platform/time/local_time.h"

#include <date/date.h>
#include <date/tz.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>

namespace vesk {
namespace {

using std::chrono::seconds;

// The zone /etc/localtime names. Finding it walks the link's whole path
// (a system call per component) and costs more than the rest of a
// receipt's times together, so the answer is kept for as long as the link
// reads the same; a zone changed by relinking it is seen at the next call.
const date::time_zone* system_zone() {
  char text[1024];
  const ssize_t n = ::readlink("/etc/localtime", text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof text) {
    return date::current_zone();  // a copied zone file: as the library finds it
  }
  std::string link(text, static_cast<std::size_t>(n));
  static std::mutex mutex;
  static std::string known_link;
  static const date::time_zone* known_zone = nullptr;
  std::lock_guard lock(mutex);
  if (known_zone == nullptr || link != known_link) {
    known_zone = date::current_zone();
    known_link = std::move(link);
  }
  return known_zone;
}

// Null means UTC: no zone database, or neither TZ nor /etc/localtime names a
// zone. Logging and receipts must go on even then.
const date::time_zone* local_zone() noexcept {
  try {
    if (const char* tz = std::getenv("TZ"); tz != nullptr) {
      std::string_view name(tz);
      if (!name.empty() && name.front() == ':') name.remove_prefix(1);
      if (!name.empty()) {
        try {
          return date::locate_zone(name);
        } catch (const std::exception&) {
          // A POSIX rule such as "CET-1CEST" is not a database name; the
          // system's zone is the better guess then.
        }
      }
    }
    return system_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

date::sys_seconds to_sys(std::int64_t unix_seconds) {
  return date::sys_seconds{seconds{unix_seconds}};
}

}  // namespace

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int32_t utc_offset_seconds(std::int64_t unix_seconds) {
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return 0;
  try {
    return static_cast<std::int32_t>(zone->get_info(to_sys(unix_seconds)).offset.count());
  } catch (const std::exception&) {
    return 0;
  }
}

std::string format_local_time(std::int64_t unix_seconds, std::string_view pattern) {
  const std::string format(pattern);
  try {
    const date::time_zone* zone = local_zone();
    if (zone == nullptr) return date::format(format, to_sys(unix_seconds));
    return date::format(format, date::zoned_seconds(zone, to_sys(unix_seconds)));
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<std::int64_t> local_to_unix_seconds(std::int64_t local_seconds) {
  const date::time_zone* zone = local_zone();
  if (zone == nullptr) return local_seconds;
  try {
    const date::local_info info = zone->get_info(date::local_seconds{seconds{local_seconds}});
    switch (info.result) {
      case date::local_info::unique:
      case date::local_info::ambiguous:
        // In an ambiguous time `first` is the zone state before the change,
        // whose larger offset gives the earlier instant.
        return local_seconds - info.first.offset.count();
      case date::local_info::nonexistent:
        break;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace vesk
