/*
 * Checks the gate at its exact edges in both directions, going through the process-wide reading.
 */
#include "audit/clock_gate.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(ClockGate, RefusesBeyond180Seconds) {
  // Before any check the reading is 0: receipts are allowed.
  EXPECT_EQ(clock_reading().offset.load(), 0);
  // Holds only while nothing in this process has published a reading yet.
  EXPECT_EQ(clock_reading().checkedAt.load(), 0);
  EXPECT_EQ(clock_offset_error(), std::nullopt);
  struct Case {
    std::int64_t offset;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {180, std::nullopt},
      {-180, std::nullopt},
#ifdef _WIN32
      {181, "the computer's clock is off by 181 s from the time server; correct the Windows time"},
      {-181, "the computer's clock is off by -181 s from the time server; correct the Windows time"},
#else
      {181, "the computer's clock is off by 181 s from the time server; correct the computer's clock"},
      {-181, "the computer's clock is off by -181 s from the time server; correct the computer's clock"},
#endif
      {0, std::nullopt},
  };
  for (const auto& c : cases) {
    // The time differs with the offset, 1700000181 for 181, so a checkedAt left over from the
    // previous case would fail. The last case leaves the offset at 0 and the gate open.
    publish_clock_reading(c.offset, 1700000000 + c.offset);
    EXPECT_EQ(clock_offset_error(), c.want) << c.offset;
    EXPECT_EQ(clock_reading().checkedAt.load(), 1700000000 + c.offset);
  }
}

}  // namespace
}  // namespace vesk
