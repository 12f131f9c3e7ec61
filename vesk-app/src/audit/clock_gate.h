// The published result of the last successful clock check, and the gate
// that refuses card receipts while the computer's clock is more than 180 s
// off the time server.
//
//   publish_clock_reading(offset, checked_at);      // the clock check only
//   if (auto why = clock_offset_error()) refuse(*why);
//
// Thread-safety: lock-free atomics. A reader may for an instant see a new
// offset with the previous checkedAt; the gate reads only the offset.
#ifndef VESK_AUDIT_CLOCK_GATE_H_
#define VESK_AUDIT_CLOCK_GATE_H_

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace vesk {

// Both 0 when the process starts, so receipts are allowed until a check has
// measured an offset beyond the threshold.
struct ClockReading {
  std::atomic<std::int64_t> offset{0};     // time server minus computer, whole seconds
  std::atomic<std::int64_t> checkedAt{0};  // Unix seconds when that answer came
};

inline constexpr std::int64_t kClockOffsetLimit = 180;

// The process-wide reading.
ClockReading& clock_reading();

// Offset first, checkedAt second. Called only after a successful check.
void publish_clock_reading(std::int64_t offset, std::int64_t checked_at);

// None while |offset| <= 180 s, else the text below for `offset`.
std::optional<std::string> clock_offset_error(std::int64_t offset);

// The same for the published offset: none while |offset| <= 180 s, else "the computer's clock is off by {} s
// from the time server; correct {computer_clock_name()}" ("the Windows time" in a Windows build, "the
// computer's clock" on Linux).
std::optional<std::string> clock_offset_error();

}  // namespace vesk

#endif  // VESK_AUDIT_CLOCK_GATE_H_
