/*
 * Converts between RFC 3339 text and Unix seconds with nanoseconds and a zone offset. Parsing
 * checks the first 19 bytes by fixed position, reads the fraction and the zone from left to right,
 * and subtracts the offset to reach the instant. Formatting goes the other way: it adds the
 * offset, splits the local seconds into day and time of day, and prints both.
 */
#include "lib/rfc3339.h"

#include <chrono>
#include <cstdio>

namespace lpfr {
namespace {

// Reads exactly `n` ASCII digits. A range past the end gives false, so callers may ask without
// checking the length, and `out` is written only on success.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Built-in division rounds towards zero, which is wrong before 1970: -1 / 86400 is 0, but second
// -1 belongs to day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<Rfc3339Time> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test must come before s[4] and the other direct indexing, none of which goes beyond
  // byte 18.
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::uint32_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const std::size_t start = at;
    // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After nine
    // digits the scale is 0 and further digits add nothing, so the sum can't overflow.
    std::uint32_t scale = 100000000;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      nanos += static_cast<std::uint32_t>(s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == start) return std::nullopt;
  }
  if (at >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[at] == 'Z' || s[at] == 'z') {
    ++at;
  } else if (s[at] == '+' || s[at] == '-') {
    int oh, om;
    // The zone takes six bytes from the sign on. The size test guards s[at + 3]. "-04:30" gives
    // -(14400 + 1800) = -16200.
    if (!digits(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !digits(s, at + 4, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (s[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even a blank.
  if (at != s.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // The date must be known to exist before sys_days converts it. Second 60 passes here and is
  // lowered below, so it gives the same instant as second 59.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  if (second == 60) second = 59;
  const std::int64_t days = sys_days{ymd}.time_since_epoch().count();
  const std::int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // Local time east of UTC is ahead, so the offset is subtracted: 10:15:30+01:00 is 09:15:30 UTC.
  return Rfc3339Time{local - offset, nanos, offset};
}

std::string format_rfc3339(std::int64_t seconds, std::uint32_t nanos, std::int32_t offset, char sep,
                           std::string_view gap) {
  using namespace std::chrono;
  const std::int64_t local = seconds + offset;
  // Flooring keeps in_day between 0 and 86399 for negative times too.
  const std::int64_t days = floor_div(local, 86400);
  const std::int64_t in_day = local - days * 86400;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[80];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                        static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
                        static_cast<int>(in_day % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  // Picks the shortest of 3, 6 or 9 digits that loses nothing: 500000000 gives .500, 120000 gives
  // .000120 and 7 gives .000000007.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03u", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out.append(gap);
  // The sign is printed separately, so hours and minutes must come from the absolute value.
  // Seconds within an offset are not shown.
  const int abs_offset = offset < 0 ? -offset : offset;
  n = std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', abs_offset / 3600,
                    abs_offset / 60 % 60);
  out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string format_rfc3339_utc(std::int64_t seconds) {
  std::string out = format_rfc3339(seconds, 0, 0);
  // With offset 0 and no gap the text ends in the six bytes "+00:00", which "Z" replaces.
  out.resize(out.size() - 6);
  out.push_back('Z');
  return out;
}

}  // namespace lpfr
