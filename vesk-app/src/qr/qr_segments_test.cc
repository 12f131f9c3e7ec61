/*
 * Checks the segment planner against cost formulas written separately here, two brute-force
 * searches for the cheapest split, and the qrcodegen encoder. Texts go through plan_segments, and
 * the resulting bit length is compared with the minimum that a search finds at the plan's own
 * version. The quadratic search over prefixes serves texts of several hundred bytes, while the
 * exponential one serves strings of at most nine. For the longer mixed texts the plan is also
 * turned into library segments and encoded, which ties its version to the one the library picks.
 * Random texts come from fixed seeds, so a failure repeats on the next run.
 */
#include "qr/qr_segments.h"

#include <gtest/gtest.h>
#include <qrcodegen/qrcodegen.hpp>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vesk {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// The standard's costs, written out independently of the segmenter.
bool fits(SegmentMode mode, unsigned char c) {
  // A NUL byte is not found here, because a string built from a literal leaves out the terminator;
  // it therefore fits byte mode only.
  static const std::string kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  switch (mode) {
    case SegmentMode::kNumeric:
      return c >= '0' && c <= '9';
    case SegmentMode::kAlphanumeric:
      return kAlnum.find(static_cast<char>(c)) != std::string::npos;
    case SegmentMode::kByte:
      return true;
  }
  return false;
}

// Whole bits of one segment: a 4-bit mode indicator, a character count whose width depends on the
// version group, then the data. For 17 digits at version 1 that is 4 + 10 + 10 * 5 + 7 = 71. With
// n = 0 it gives the bare header, which the capacity test uses.
std::size_t segment_bits(SegmentMode mode, std::size_t n, int version) {
  const int group = version <= 9 ? 0 : version <= 26 ? 1 : 2;
  switch (mode) {
    case SegmentMode::kNumeric: {
      const int count[] = {10, 12, 14};
      // Indexed by the digits left after the full groups of three: one takes 4 bits, two take 7.
      const std::size_t rest[] = {0, 4, 7};
      return 4 + count[group] + 10 * (n / 3) + rest[n % 3];
    }
    case SegmentMode::kAlphanumeric: {
      const int count[] = {9, 11, 13};
      return 4 + count[group] + 11 * (n / 2) + 6 * (n % 2);
    }
    case SegmentMode::kByte: {
      const int count[] = {8, 16, 16};
      return 4 + count[group] + 8 * n;
    }
  }
  return 0;
}

constexpr SegmentMode kAllModes[] = {SegmentMode::kNumeric, SegmentMode::kAlphanumeric,
                                     SegmentMode::kByte};
// Marks a minimum not yet found. It is the largest size_t, so adding a cost to it would wrap round
// to a small number and win the std::min.
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool run_fits(std::string_view text, std::size_t from, std::size_t to, SegmentMode mode) {
  for (std::size_t i = from; i < to; ++i) {
    if (!fits(mode, static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Minimum over every partition of the text into runs, each run in any mode
// that can hold it: O(n^2) runs.
std::size_t min_bits_by_partition(std::string_view text, int version) {
  // best[i] is the fewest bits for the first i characters. The empty prefix costs nothing, which
  // is also the answer for an empty text.
  std::vector<std::size_t> best(text.size() + 1, kNone);
  best[0] = 0;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    bool holds[3] = {true, true, true};  // text[start, end) fits the mode
    // Start moves left, so each step adds one character to the front of the run. A mode that has
    // failed once stays failed for the longer runs, and each run needs only one new character
    // checked.
    for (std::size_t start = end; start-- > 0;) {
      for (int m = 0; m < 3; ++m) {
        holds[m] = holds[m] && fits(kAllModes[m], static_cast<unsigned char>(text[start]));
        if (!holds[m] || best[start] == kNone) continue;
        best[end] =
            std::min(best[end], best[start] + segment_bits(kAllModes[m], end - start, version));
      }
    }
  }
  return best[text.size()];
}

// Exhaustive enumeration of every sequence of (mode, run) pairs.
std::size_t min_bits_by_enumeration(std::string_view text, std::size_t from, int version) {
  // Ends the recursion: nothing is left to encode. For a non-empty rest, byte mode holds any run,
  // so the result is never kNone and the sum below cannot wrap.
  if (from == text.size()) return 0;
  std::size_t best = kNone;
  for (std::size_t to = from + 1; to <= text.size(); ++to) {
    for (SegmentMode mode : kAllModes) {
      if (!run_fits(text, from, to, mode)) continue;
      best = std::min(best, segment_bits(mode, to - from, version) +
                                min_bits_by_enumeration(text, to, version));
    }
  }
  return best;
}

// Keeps the plan's segments and their order, so that the encoder is given exactly the planned
// split.
std::vector<QrSegment> to_qr(std::string_view text, const SegmentPlan& plan) {
  std::vector<QrSegment> out;
  for (const Segment& s : plan.segments) {
    // A copy is needed because makeNumeric and makeAlphanumeric read up to a terminating NUL,
    // which a piece of a string_view does not have. Byte segments are passed by their range, so
    // their length does not depend on a terminator.
    const std::string part(text.substr(s.offset, s.length));
    switch (s.mode) {
      case SegmentMode::kNumeric:
        out.push_back(QrSegment::makeNumeric(part.c_str()));
        break;
      case SegmentMode::kAlphanumeric:
        out.push_back(QrSegment::makeAlphanumeric(part.c_str()));
        break;
      case SegmentMode::kByte:
        out.push_back(QrSegment::makeBytes(std::vector<std::uint8_t>(part.begin(), part.end())));
        break;
    }
  }
  return out;
}

// Checks everything that can be said of a plan without the oracle: the
// segments tile the text in modes that hold them, cost what the plan says and
// make qrcodegen choose the same version.
void expect_consistent_plan(std::string_view text, const SegmentPlan& plan) {
  // Offset expected of the next segment. A gap, an overlap or a wrong order fails the comparison
  // with it, and its final value must be the text length.
  std::size_t at = 0;
  std::size_t bits = 0;
  for (const Segment& s : plan.segments) {
    ASSERT_EQ(s.offset, at);
    ASSERT_GT(s.length, 0u);
    EXPECT_TRUE(run_fits(text, s.offset, s.offset + s.length, s.mode));
    bits += segment_bits(s.mode, s.length, plan.version);
    at += s.length;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(bits, plan.bit_length);
  EXPECT_LE(plan.bit_length, data_capacity_bits(plan.version));
  // The final false keeps the library from raising the error correction level when the version has
  // room to spare, which would break the level check below. The library may choose from all 40
  // versions, so agreement shows that the planned version is the smallest for this split.
  const QrCode qr = QrCode::encodeSegments(to_qr(text, plan), QrCode::Ecc::LOW, 1, 40, -1, false);
  EXPECT_EQ(qr.getVersion(), plan.version);
  EXPECT_EQ(qr.getErrorCorrectionLevel(), QrCode::Ecc::LOW);
  // Never worse than the library's own single-mode choice.
  const QrCode single = QrCode::encodeSegments(QrSegment::makeSegments(std::string(text).c_str()),
                                               QrCode::Ecc::LOW, 1, 40, -1, false);
  EXPECT_LE(plan.version, single.getVersion());
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

TEST(QrSegments, CapacityMatchesTheEncoder) {
  for (int v = 1; v <= 40; ++v) {
    const std::size_t header = segment_bits(SegmentMode::kByte, 0, v);
    // Division rounds down to the most whole bytes that fit. Version 1 has 152 bits: less the
    // 12-bit header that leaves 140, so 17 bytes fit (148 bits) and 18 do not (156 bits).
    const std::size_t bytes = (data_capacity_bits(v) - header) / 8;
    const std::vector<std::uint8_t> fitting(bytes, 'a');
    EXPECT_EQ(
        QrCode::encodeSegments({QrSegment::makeBytes(fitting)}, QrCode::Ecc::LOW, v, v, -1, false)
            .getVersion(),
        v);
    const std::vector<std::uint8_t> too_long(bytes + 1, 'a');
    // Lowest and highest version are both v, so the encoder cannot move to a larger symbol and has
    // to throw.
    EXPECT_THROW(
        QrCode::encodeSegments({QrSegment::makeBytes(too_long)}, QrCode::Ecc::LOW, v, v, -1, false),
        qrcodegen::data_too_long)
        << v;
  }
}

TEST(QrSegments, OptimalAndSmallestVersionForMixedTexts) {
  std::mt19937 rng(42);
  std::string base64ish = "https://suf.purs.gov.rs/v/?vl=";
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  while (base64ish.size() < 500) {
    const auto r = rng() % 70;
    // Of 70 values, 62 give a letter or digit and the rest a percent escape of three characters,
    // so the text ends at 500 to 502 bytes. The escapes mix short alphanumeric runs into text that
    // otherwise often needs byte mode.
    base64ish += r < 62 ? std::string(1, alphabet[r]) : r < 65 ? "%2B" : r < 68 ? "%2F" : "%3D";
  }
  const std::string cases[] = {
      "",
      "0",
      "12345678901234567",
      "HELLO WORLD",
      "hello",
      "HTTPS://X.RS/123456789012ab",
      "ab12345678cd",
      "a1b2c3d4e5",
      "A1B2C3D4E5F6",
      "1234567A",
      "A1234567890123a",
      "aaaaaaA1AAAAAAAAaaaa",
      "Ђорђе Јовановић 123456 ŠĆŽ",
      "https://suf.purs.gov.rs/v/?vl=A1B2%2BC3%2FD4%3D",
      base64ish,
      repeat("0", 552),  // the most digits version 9 holds
      repeat("0", 553),  // one more: a wider count field in version 10
      repeat("A", 335),
      repeat("A", 336),
      repeat("a", 230),
      repeat("a", 231),
      repeat("a", 200) + repeat("9", 40),
      repeat("0", 300) + repeat("A", 100) + repeat("a", 100),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 60) + " (" + std::to_string(text.size()) + " bytes)");
    const std::optional<SegmentPlan> plan = plan_segments(text);
    ASSERT_TRUE(plan.has_value());
    expect_consistent_plan(text, *plan);
    EXPECT_EQ(plan->bit_length, min_bits_by_partition(text, plan->version));
    // The minimum is worked out afresh for the version below, since its count fields may be
    // narrower. For 553 digits version 9 needs 4 + 10 + 1844 = 1858 bits and has 1856, so version
    // 10 is right.
    if (plan->version > 1) {
      EXPECT_GT(min_bits_by_partition(text, plan->version - 1),
                data_capacity_bits(plan->version - 1));
    }
  }
}

TEST(QrSegments, OptimalOnEveryShortMixOfCharacterClasses) {
  // Digits, alphanumeric-only characters, lower case and a UTF-8 lead byte:
  // every string of up to 5 characters, then random ones up to 9.
  const std::string alphabet = "07A:a\xD0";
  std::vector<std::string> texts = {""};
  // The list grows while it is walked. Strings are appended in order of length, so the loop stops
  // at the first one of five characters, when all shorter ones have been extended: 9331 strings
  // from six characters.
  for (std::size_t i = 0; i < texts.size() && texts[i].size() < 5; ++i) {
    for (char c : alphabet) texts.push_back(texts[i] + c);
  }
  std::mt19937 rng(3);
  for (int trial = 0; trial < 300; ++trial) {
    std::string text;
    const std::size_t len = 6 + rng() % 4;
    for (std::size_t i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    const std::optional<SegmentPlan> plan = plan_segments(text);
    ASSERT_TRUE(plan.has_value()) << text;
    // Even nine characters in byte mode take only 12 + 72 = 84 of version 1's 152 bits, so the
    // enumeration can use version 1 throughout.
    EXPECT_EQ(plan->version, 1);
    EXPECT_EQ(plan->bit_length, min_bits_by_enumeration(text, 0, 1)) << text;
  }
}

TEST(QrSegments, EachByteGoesToTheNarrowestModeThatHoldsIt) {
  for (int c = 0; c < 256; ++c) {
    const std::string text(1, static_cast<char>(c));
    const std::optional<SegmentPlan> plan = plan_segments(text);
    ASSERT_TRUE(plan.has_value());
    ASSERT_EQ(plan->segments.size(), 1u);
    // For one character the narrower mode is strictly cheaper at version 1: 18 bits as a digit, 19
    // as alphanumeric and 20 as a byte. No tie-breaking is involved.
    const SegmentMode want = fits(SegmentMode::kNumeric, c)        ? SegmentMode::kNumeric
                             : fits(SegmentMode::kAlphanumeric, c) ? SegmentMode::kAlphanumeric
                                                                   : SegmentMode::kByte;
    EXPECT_EQ(plan->segments[0].mode, want) << c;
  }
}

// Each mode is tried at its version 40 limit of 23648 bits and one character beyond. The 7089
// digits fill it exactly: 4 + 14 + 10 * 2363. The digit texts above that are turned away by length
// alone, while the 3000 letters are planned for every version group before being refused.
TEST(QrSegments, LargestTextsOfEachMode) {
  const struct {
    std::string text;
    std::optional<int> version;
  } cases[] = {
      {repeat("7", 7089), 40},           {repeat("7", 7090), std::nullopt},
      {repeat("Z", 4296), 40},           {repeat("Z", 4297), std::nullopt},
      {repeat("z", 2953), 40},           {repeat("z", 2954), std::nullopt},
      {repeat("z", 3000), std::nullopt}, {std::string(100000, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<SegmentPlan> plan = plan_segments(c.text);
    // Stops the test on a mismatch, so c.version is sure to hold a value where it is read below.
    ASSERT_EQ(plan.has_value(), c.version.has_value()) << c.text.size();
    if (plan) {
      EXPECT_EQ(plan->version, *c.version);
      EXPECT_EQ(plan->segments.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace vesk
