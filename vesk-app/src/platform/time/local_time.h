// Local wall-clock time through the computer's time-zone rules.
//
//   format_local_time(now, "%Y-%m-%d %H:%M:%S")  // "2025-03-05 14:02:09"
//   format_rfc3339_local(now)                    // "2025-03-05T14:02:09+01:00"
//
// The zone is the one TZ names when it names a zone of the time-zone
// database (as the C library would honour it, a leading ':' allowed), else
// the system's zone (/etc/localtime), else UTC. TZ is read on every call,
// so a process that changes TZ sees the change; the system's zone is found
// again whenever /etc/localtime links elsewhere.
//
// Thread-safety: safe from any thread as long as nobody changes TZ at the
// same time (getenv).
#ifndef VESK_PLATFORM_TIME_LOCAL_TIME_H_
#define VESK_PLATFORM_TIME_LOCAL_TIME_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Seconds since 1970-01-01 00:00:00 UTC, now.
std::int64_t unix_seconds_now();

// Offset of local time from UTC at that instant, in seconds (east positive).
std::int32_t utc_offset_seconds(std::int64_t unix_seconds);

// The instant in local time with a strftime-style pattern (%Y %m %d %H %M
// %S %z %Ez %Z and the other conversions of date::format). A pattern the
// formatter rejects gives "".
std::string format_local_time(std::int64_t unix_seconds, std::string_view pattern);

// "YYYY-MM-DDTHH:MM:SS+hh:mm": whole seconds, the offset always numeric
// (+00:00, never Z).
std::string format_rfc3339_local(std::int64_t unix_seconds);

// The local calendar date of the instant.
std::chrono::year_month_day local_date(std::int64_t unix_seconds);

// The instant at which the local clock showed `local_seconds` (seconds of a
// local wall-clock time counted as if it were UTC). A time that occurs twice
// (the repeated hour when daylight saving time ends) gives the earlier
// instant; one that never occurs (the skipped hour) gives none.
std::optional<std::int64_t> local_to_unix_seconds(std::int64_t local_seconds);

}  // namespace vesk

#endif  // VESK_PLATFORM_TIME_LOCAL_TIME_H_
