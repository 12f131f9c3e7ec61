// The parts of local_time.h built on its other operations, the same on every
// system.
#include "platform/time/local_time.h"

namespace vesk {

std::string format_rfc3339_local(std::int64_t unix_seconds) {
  return format_local_time(unix_seconds, "%Y-%m-%dT%H:%M:%S%Ez");
}

std::chrono::year_month_day local_date(std::int64_t unix_seconds) {
  const std::int64_t local = unix_seconds + utc_offset_seconds(unix_seconds);
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{local}});
  return std::chrono::year_month_day{day};
}

}  // namespace vesk
