// RFC 3339 date-times with a required zone, as the journal's sdcDateTime
// and a referent document's time are compared.
//
//   auto t = lpfr::parse_rfc3339("2024-03-01T10:15:30.5+01:00");
//   // t->seconds == 1709284530, t->nanos == 500000000, t->offset == 3600
//   lpfr::format_rfc3339_utc(t->seconds)  // "2024-03-01T09:15:30Z"
#ifndef LPFR_LIB_RFC3339_H_
#define LPFR_LIB_RFC3339_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lpfr {

struct Rfc3339Time {
  std::int64_t seconds = 0;  // Unix seconds of the instant, whole (fraction in nanos)
  std::uint32_t nanos = 0;   // 0 to 999,999,999
  std::int32_t offset = 0;   // seconds east of UTC the text was written in
  bool operator==(const Rfc3339Time&) const = default;
};

// Date, "T", "t" or a blank, time with an optional fraction (digits beyond
// nine dropped), then "Z", "z" or a numeric offset "+hh:mm"/"-hh:mm", which is
// required. Fields are range-checked (day within its month); a leap second
// 60 counts as second 59.
std::optional<Rfc3339Time> parse_rfc3339(std::string_view text);

// "YYYY-MM-DD{sep}HH:MM:SS[.f]{gap}+hh:mm" in the given offset; the fraction
// has as many digits as it needs (none, 3, 6 or 9). `gap` is "" or " ".
std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset,
                           char sep = 'T', std::string_view gap = "");

// "YYYY-MM-DDTHH:MM:SSZ".
std::string format_rfc3339_utc(std::int64_t seconds);

}  // namespace lpfr

#endif  // LPFR_LIB_RFC3339_H_
