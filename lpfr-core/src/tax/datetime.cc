#include "tax/datetime.h"

#include <cstddef>

namespace lpfr {
namespace {

// A field of fixed width: an optional sign, then one or more ASCII digits.
// Widths are at most 4, so the value always fits.
std::optional<std::int64_t> read_field(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  std::string_view f = text.substr(pos, width);
  bool negative = false;
  if (f.front() == '+' || f.front() == '-') {
    negative = f.front() == '-';
    f.remove_prefix(1);
  }
  if (f.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : f) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::optional<std::int64_t> parse_datetime(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  const auto year = read_field(text, 0, 4);
  const auto month = read_field(text, 5, 2);
  const auto day = read_field(text, 8, 2);
  const auto hour = read_field(text, 11, 2);
  const auto minute = read_field(text, 14, 2);
  const auto second = read_field(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  // The zone sign is searched from position 19 on, so "…:00+01:00" has one.
  std::int64_t offset = 0;
  const std::size_t sign = text.find_last_of("+-");
  if (sign != std::string_view::npos && sign >= 19) {
    if (text.size() - sign - 1 < 5) return std::nullopt;
    const auto zh = read_field(text, sign + 1, 2);
    const auto zm = read_field(text, sign + 4, 2);
    if (!zh || !zm) return std::nullopt;
    offset = *zh * 3600 + *zm * 60;
    if (text[sign] == '-') offset = -offset;
  }

  // Days from civil, counted from 1 March of year 0, without range checks.
  const std::int64_t y = *month < 3 ? *year - 1 : *year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - 400 * era;
  const std::int64_t mp = (*month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + *day - 1;
  const std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = 146097 * era + doe;
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - 62162035200 - offset;
}

}  // namespace lpfr
