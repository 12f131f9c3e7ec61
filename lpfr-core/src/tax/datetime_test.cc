#include "tax/datetime.h"

#include <gtest/gtest.h>

namespace lpfr {
namespace {

TEST(ParseDatetime, ReadsFixedPositionsAndZone) {
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"1900-01-01T00:00:00", -2208988800},
      {"2024-05-06T10:11:12+02:00", 1714983072},
      {"2024-05-06T06:11:12-02:00", 1714983072},
      {"2024-05-06T08:11:12Z", 1714983072},
      {"2024-05-06 08:11:12.999999", 1714983072},
      {"2024-05-06T08:11:12+00:00 and more", 1714983072},
      // Days past a month's end run on: 31 February 2024 is 2 March.
      {"2024-02-31T10:00:00", 1709373600},
      {"2024-03-02T10:00:00Z", 1709373600},
      // Separators are not examined; fields may carry a sign.
      {"2024x05x06x08x11x12", 1714983072},
      {"2024-05-06T08:11:+2", 1714983062},
      {"2024-05-06T08:11:-2", 1714983058},
      {"2024-05-06T08:11", std::nullopt},        // too short
      {"2024-05-06T08:11:1x", std::nullopt},      // not a digit
      {"2024-05-06T08:11:++", std::nullopt},      // sign without digits
      {"2024-05-06T08:1\xC3\xA9:12", std::nullopt},  // boundary inside a character
      {"2024-05-06T10:11:12+0200", std::nullopt},  // four characters after the sign
      {"2024-05-06T10:11:12+1", std::nullopt},
      {"2024-05-06T10:11:12+ab:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_datetime(c.text), c.seconds) << c.text;
}

TEST(ParseDatetime, ZoneSignSearchedFromPosition19) {
  // A '-' inside the date is no zone, so the time is UTC.
  EXPECT_EQ(parse_datetime("2024-05-06T08:11:12"), 1714983072);
  // Only the last sign counts: "-01:00" here, so 10:11:12 is 11:11:12 UTC.
  EXPECT_EQ(parse_datetime("2024-05-06T10:11:12+05:00-01:00"), 1714983072 + 3 * 3600);
}

}  // namespace
}  // namespace lpfr
