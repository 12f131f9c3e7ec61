/*
 * Keeps one clock reading for the whole process and turns its offset into either permission or a
 * refusal text.
 */
#include "audit/clock_gate.h"

#include "base/messages.h"

namespace vesk {

ClockReading& clock_reading() {
  // Created on the first call; C++ makes that initialization thread-safe.
  static ClockReading reading;
  return reading;
}

void publish_clock_reading(std::int64_t offset, std::int64_t checked_at) {
  ClockReading& r = clock_reading();
  r.offset.exchange(offset);
  r.checkedAt.exchange(checked_at);
}

std::optional<std::string> clock_offset_error() { return clock_offset_error(clock_reading().offset.load()); }

std::optional<std::string> clock_offset_error(std::int64_t offset) {
  // Comparing both bounds avoids negating the offset, which would overflow for the smallest int64
  // value.
  if (offset >= -kClockOffsetLimit && offset <= kClockOffsetLimit) return std::nullopt;
  return "the computer's clock is off by " + std::to_string(offset) + " s from the time server; correct " +
         std::string(computer_clock_name());
}

}  // namespace vesk
