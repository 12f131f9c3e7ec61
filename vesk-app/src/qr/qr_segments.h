// Optimal split of a text into QR mode segments (numeric, alphanumeric,
// byte) at error correction level L, and the smallest version that holds it.
// The QR library itself only ever uses one mode for a text, which makes long
// URLs a version or two larger than they need to be.
//
//   std::optional<SegmentPlan> plan = plan_segments(url);
//   if (plan) for (const Segment& s : plan->segments) ... url.substr(s.offset, s.length) ...
#ifndef VESK_QR_QR_SEGMENTS_H_
#define VESK_QR_QR_SEGMENTS_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

enum class SegmentMode { kNumeric, kAlphanumeric, kByte };

// A run of the input bytes written in one mode.
struct Segment {
  SegmentMode mode;
  std::size_t offset;
  std::size_t length;  // in bytes, never 0
  bool operator==(const Segment&) const = default;
};

struct SegmentPlan {
  int version = 1;  // 1..40
  // Mode indicators, character counts and data bits of all segments at
  // `version`; no terminator or padding.
  std::size_t bit_length = 0;
  // Consecutive, covering the whole input; empty for an empty input.
  std::vector<Segment> segments;
};

// The segmentation with the fewest bits, and the smallest version whose
// level-L data capacity holds those bits. The bytes are taken as they are (no
// ECI); bytes outside the alphanumeric set go in byte mode. Nothing when the
// data does not fit version 40.
[[nodiscard]] std::optional<SegmentPlan> plan_segments(std::string_view data);

// Data bits of a Normal symbol at level L. REQUIRES: 1 <= version <= 40.
[[nodiscard]] std::size_t data_capacity_bits(int version);

}  // namespace vesk

#endif  // VESK_QR_QR_SEGMENTS_H_
