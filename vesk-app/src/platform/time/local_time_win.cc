// Windows backend of local_time.h: the zone is the system's time zone
// setting with Windows' own rules for each year
// (GetDynamicTimeZoneInformation, GetTimeZoneInformationForYear); TZ is
// not consulted. Calendar arithmetic and formatting come from date.h,
// without its time-zone database.
#include "platform/time/local_time.h"

#include <windows.h>

#include <date/date.h>

#include <exception>
#include <sstream>

namespace vesk {
namespace {

using std::chrono::seconds;

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochTicks = 116444736000000000LL;

std::optional<SYSTEMTIME> to_system_time(std::int64_t unix_seconds) {
  const std::int64_t ticks = unix_seconds * 10000000LL + kEpochTicks;
  if (unix_seconds < -11644473600LL || ticks < 0) return std::nullopt;
  FILETIME file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME out{};
  if (!::FileTimeToSystemTime(&file, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> to_unix_seconds(const SYSTEMTIME& time) {
  FILETIME file{};
  if (!::SystemTimeToFileTime(&time, &file)) return std::nullopt;
  const std::int64_t ticks = (static_cast<std::int64_t>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
  return (ticks - kEpochTicks) / 10000000LL;
}

}  // namespace

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int32_t utc_offset_seconds(std::int64_t unix_seconds) {
  auto utc = to_system_time(unix_seconds);
  if (!utc) return 0;
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (::GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return 0;
  // The rules of that year (zones change their rules over the years).
  TIME_ZONE_INFORMATION rules{};
  if (!::GetTimeZoneInformationForYear(utc->wYear, &zone, &rules)) return 0;
  SYSTEMTIME local{};
  if (!::SystemTimeToTzSpecificLocalTime(&rules, &*utc, &local)) return 0;
  auto local_seconds = to_unix_seconds(local);
  if (!local_seconds) return 0;
  return static_cast<std::int32_t>(*local_seconds - unix_seconds);
}

std::string format_local_time(std::int64_t unix_seconds, std::string_view pattern) {
  const std::string format(pattern);
  try {
    const seconds offset{utc_offset_seconds(unix_seconds)};
    const date::local_seconds local{seconds{unix_seconds} + offset};
    // No zone abbreviations without the database: %Z gives the offset.
    const std::string abbreviation = date::format("%z", date::sys_seconds{} + offset);
    std::ostringstream out;
    date::to_stream(out, format.c_str(), local, &abbreviation, &offset);
    if (out.fail()) return "";
    return out.str();
  } catch (const std::exception&) {
    return "";
  }
}

std::optional<std::int64_t> local_to_unix_seconds(std::int64_t local_seconds) {
  // A zone changes its offset at most once a day: the offsets a day before
  // and a day after are the only candidates. A candidate instant is right
  // when the zone has that offset at it; of two, the earlier wins.
  std::optional<std::int64_t> best;
  for (const std::int64_t probe : {local_seconds - 86400, local_seconds + 86400}) {
    const std::int32_t offset = utc_offset_seconds(probe);
    const std::int64_t candidate = local_seconds - offset;
    if (utc_offset_seconds(candidate) != offset) continue;
    if (!best || candidate < *best) best = candidate;
  }
  return best;
}

}  // namespace vesk
