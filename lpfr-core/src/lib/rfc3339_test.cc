/*
 * Checks parsing and formatting of RFC 3339 times against fixed Unix seconds, on both sides of
 * 1970 and with offsets east and west of UTC.
 */
#include "lib/rfc3339.h"

#include <gtest/gtest.h>

namespace lpfr {
namespace {

TEST(Rfc3339, Parse) {
  struct Case {
    const char* text;
    std::optional<Rfc3339Time> want;
  };
  // The first four texts name the same instant in different zones and spellings, so only nanos and
  // offset differ. The fourth has ten fraction digits, and the tenth is dropped.
  const Case cases[] = {
      {"2024-03-01T10:15:30+01:00", Rfc3339Time{1709284530, 0, 3600}},
      {"2024-03-01t09:15:30Z", Rfc3339Time{1709284530, 0, 0}},
      {"2024-03-01 09:15:30.25z", Rfc3339Time{1709284530, 250000000, 0}},
      {"2024-03-01T04:45:30.1234567891-04:30", Rfc3339Time{1709284530, 123456789, -16200}},
      {"1969-12-31T23:59:59Z", Rfc3339Time{-1, 0, 0}},
      {"2024-02-29T00:00:00Z", Rfc3339Time{1709164800, 0, 0}},
      {"2024-03-01T10:15:30", std::nullopt},        // the zone is required
      {"2024-03-01T10:15:30.Z", std::nullopt},      // a point needs digits
      {"2023-02-29T00:00:00Z", std::nullopt},       // no such day
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T10:15:30+24:00", std::nullopt},
      {"2024-03-01T10:15:30+0100", std::nullopt},
      {"2024-03-01T10:15:30Z ", std::nullopt},
      {"2024-03-01X10:15:30Z", std::nullopt},
  };
  // Comparing optionals covers both outcomes: a rejected text equals nullopt, and an accepted one
  // must match in all three fields.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.want) << c.text;
}

TEST(Rfc3339, Format) {
  EXPECT_EQ(format_rfc3339(1709284530, 0, 3600), "2024-03-01T10:15:30+01:00");
  EXPECT_EQ(format_rfc3339(1709284530, 500000000, 0), "2024-03-01T09:15:30.500+00:00");
  EXPECT_EQ(format_rfc3339(1709284530, 120000, -16200), "2024-03-01T04:45:30.000120-04:30");
  // A separator and a gap other than the defaults, with a fraction that needs all nine digits.
  EXPECT_EQ(format_rfc3339(1709284530, 7, 0, ' ', " "), "2024-03-01 09:15:30.000000007 +00:00");
  // One second before the epoch must fall on the previous day, which needs division that rounds
  // down.
  EXPECT_EQ(format_rfc3339(-1, 0, 0), "1969-12-31T23:59:59+00:00");
  EXPECT_EQ(format_rfc3339_utc(1709284530), "2024-03-01T09:15:30Z");
}

}  // namespace
}  // namespace lpfr
