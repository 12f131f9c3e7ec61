#include "platform/time/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace vesk {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value) {
      ::setenv("TZ", value, 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

struct FormatCase {
  const char* tz;
  std::int64_t unix_seconds;
  const char* rfc3339;
};

TEST(LocalTime, Rfc3339WithTheZonesOffset) {
  const FormatCase cases[] = {
      {"Europe/Belgrade", 1741217529, "2025-03-06T00:32:09+01:00"},  // winter
      {"Europe/Belgrade", 1719871200, "2024-07-02T00:00:00+02:00"},  // summer
      {":Europe/Belgrade", 1719871200, "2024-07-02T00:00:00+02:00"},
      {"UTC", 1719871200, "2024-07-01T22:00:00+00:00"},
      {"America/New_York", 1719871200, "2024-07-01T18:00:00-04:00"},
      {"Asia/Kolkata", 0, "1970-01-01T05:30:00+05:30"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    EXPECT_EQ(format_rfc3339_local(c.unix_seconds), c.rfc3339);
  }
}

TEST(LocalTime, PatternsDatesAndOffsets) {
  ScopedTz tz("Europe/Belgrade");
  EXPECT_EQ(format_local_time(1741217529, "%d.%m.%Y. %H:%M:%S"), "06.03.2025. 00:32:09");
  EXPECT_EQ(format_local_time(1741217529, "%Y-%m-%d"), "2025-03-06");
  EXPECT_EQ(local_date(1741217529),
            std::chrono::year_month_day(std::chrono::year(2025), std::chrono::March,
                                        std::chrono::day(6)));
  EXPECT_EQ(utc_offset_seconds(1741217529), 3600);
  EXPECT_EQ(utc_offset_seconds(1719871200), 7200);
}

TEST(LocalTime, UnknownZoneNameFallsBackToTheSystemZone) {
  std::string system;
  {
    ScopedTz tz(nullptr);
    system = format_rfc3339_local(1719871200);
  }
  ScopedTz tz("Nowhere/Atlantis");
  EXPECT_EQ(format_rfc3339_local(1719871200), system);
  EXPECT_EQ(system.size(), 25u);
}

TEST(LocalTime, LocalWallClockToInstant) {
  ScopedTz tz("Europe/Belgrade");
  // 2024-07-01 12:00:00 local (+02:00).
  EXPECT_EQ(local_to_unix_seconds(1719835200), 1719828000);
  // 2024-10-27 02:30 occurs twice; the earlier one is 00:30 UTC.
  EXPECT_EQ(local_to_unix_seconds(1729996200), 1729989000);
  // 2024-03-31 02:30 never occurs.
  EXPECT_EQ(local_to_unix_seconds(1711852200), std::nullopt);
}

}  // namespace
}  // namespace vesk
