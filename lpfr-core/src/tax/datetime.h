// Date-time texts of TaxCore ("2024-05-06T10:11:12+02:00") to Unix seconds.
#ifndef LPFR_TAX_DATETIME_H_
#define LPFR_TAX_DATETIME_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace lpfr {

// Reads fixed byte positions (year 0-3, month 5-6, day 8-9, hour 11-12,
// minute 14-15, second 17-18) and an optional zone after the last '+' or '-'
// beyond position 19. No range checks: days past a month's end run on.
std::optional<std::int64_t> parse_datetime(std::string_view text);

}  // namespace lpfr

#endif  // LPFR_TAX_DATETIME_H_
