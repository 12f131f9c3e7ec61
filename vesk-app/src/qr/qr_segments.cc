#include "qr/qr_segments.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace vesk {
namespace {

constexpr int kModes = 3;

// Data codewords per version at level L (ISO/IEC 18004, table 7).
constexpr std::array<std::uint16_t, 40> kDataCodewordsL = {
    19,   34,   55,   80,   108,  136,  156,  194,  232,  274,  324,  370,  428,  461,
    523,  589,  647,  721,  795,  861,  932,  1006, 1094, 1174, 1276, 1370, 1468, 1531,
    1631, 1735, 1843, 1955, 2071, 2191, 2306, 2434, 2566, 2702, 2812, 2956};

// The character count field widens at versions 10 and 27, so one split is
// optimal for a whole group of versions but not across groups.
struct VersionGroup {
  int first;
  int last;
  std::array<int, kModes> count_bits;  // numeric, alphanumeric, byte
};
constexpr std::array<VersionGroup, 3> kGroups = {{
    {1, 9, {10, 9, 8}},
    {10, 26, {12, 11, 16}},
    {27, 40, {14, 13, 16}},
}};

// Costs are counted in sixths of a bit so that every mode has a whole cost per
// character: numeric 10/3 bits, alphanumeric 11/2, byte 8. Rounding a
// segment's cost up to whole bits gives exactly the standard's lengths
// (4 or 7 bits for 1 or 2 trailing digits, 6 bits for a lone alphanumeric).
constexpr std::array<std::int64_t, kModes> kCharCost = {20, 33, 48};
constexpr std::int64_t kUnreachable = std::numeric_limits<std::int64_t>::max() / 4;

// The longest text that could fit at all: 7089 digits in version 40.
constexpr std::size_t kMaxChars = 7089;

constexpr std::int64_t round_up_to_bit(std::int64_t sixths) { return (sixths + 5) / 6 * 6; }

bool is_alphanumeric(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) return true;
  constexpr std::string_view kOthers = " $%*+-./:";
  return c != 0 && kOthers.find(static_cast<char>(c)) != std::string_view::npos;
}

bool fits_mode(unsigned char c, int mode) {
  switch (mode) {
    case 0:
      return c >= '0' && c <= '9';
    case 1:
      return is_alphanumeric(c);
    default:
      return true;
  }
}

struct Split {
  std::size_t bit_length;
  std::vector<Segment> segments;
};

// Dynamic programme over the bytes: best[m] is the cheapest encoding of the
// prefix so far whose last segment has mode m and holds the last byte, its
// last segment not yet rounded. Keeping only the cheapest per mode is exact
// because rounding up is monotone.
Split optimal_split(std::string_view data, const VersionGroup& group) {
  const std::size_t n = data.size();
  if (n == 0) return {0, {}};
  std::array<std::int64_t, kModes> head{};
  for (int m = 0; m < kModes; ++m) head[m] = 6 * (4 + group.count_bits[m]);

  // came_from[i][m]: mode of byte i-1 on the best path with byte i in mode m.
  std::vector<std::array<std::int8_t, kModes>> came_from(n);
  std::array<std::int64_t, kModes> best{};
  for (int m = 0; m < kModes; ++m) {
    best[m] = fits_mode(data[0], m) ? head[m] + kCharCost[m] : kUnreachable;
    came_from[0][m] = -1;
  }
  for (std::size_t i = 1; i < n; ++i) {
    const unsigned char c = data[i];
    std::array<std::int64_t, kModes> next{};
    for (int m = 0; m < kModes; ++m) {
      next[m] = kUnreachable;
      came_from[i][m] = -1;
      if (!fits_mode(c, m)) continue;
      // Continuing the segment wins ties: fewer segments for the same bits.
      std::int64_t cost = best[m];
      std::int8_t from = static_cast<std::int8_t>(m);
      for (int k = 0; k < kModes; ++k) {
        if (k == m || best[k] >= kUnreachable) continue;
        const std::int64_t switched = round_up_to_bit(best[k]) + head[m];
        if (switched < cost) {
          cost = switched;
          from = static_cast<std::int8_t>(k);
        }
      }
      if (cost >= kUnreachable) continue;
      next[m] = cost + kCharCost[m];
      came_from[i][m] = from;
    }
    best = next;
  }

  int mode = 0;
  for (int m = 1; m < kModes; ++m) {
    if (round_up_to_bit(best[m]) < round_up_to_bit(best[mode])) mode = m;
  }
  Split split{static_cast<std::size_t>(round_up_to_bit(best[mode]) / 6), {}};
  std::size_t end = n;
  for (std::size_t i = n; i-- > 0;) {
    const int prev = i == 0 ? -1 : came_from[i][mode];
    if (prev != mode) {
      split.segments.push_back({static_cast<SegmentMode>(mode), i, end - i});
      end = i;
      mode = prev;
    }
  }
  std::reverse(split.segments.begin(), split.segments.end());
  return split;
}

}  // namespace

std::size_t data_capacity_bits(int version) {
  return std::size_t{kDataCodewordsL[static_cast<std::size_t>(version - 1)]} * 8;
}

std::optional<SegmentPlan> plan_segments(std::string_view data) {
  if (data.size() > kMaxChars) return std::nullopt;
  // A split whose segment overflows its count field costs more bits than the
  // group's largest version holds, so it is never returned below.
  for (const VersionGroup& group : kGroups) {
    Split split = optimal_split(data, group);
    for (int version = group.first; version <= group.last; ++version) {
      if (split.bit_length <= data_capacity_bits(version)) {
        return SegmentPlan{version, split.bit_length, std::move(split.segments)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace vesk
