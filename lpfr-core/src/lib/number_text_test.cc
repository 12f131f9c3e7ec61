/*
 * Checks decimal_text_of_double against fixed texts for plain and exponent forms.
 */
#include "lib/number_text.h"

#include <gtest/gtest.h>

namespace lpfr {
namespace {

// 0.001 and 99999999999.0 are just inside the plain range, 0.0009 and 1e11 outside it. The JSON
// writer switches form at other limits, so the two tables must not be merged.
TEST(NumberText, ShortestRoundTripPlainInRange) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},           {1.5, "1.5"},
      {0.0, "0.0"},           {-0.0, "-0.0"},
      {0.001, "0.001"},       {0.1 + 0.2, "0.30000000000000004"},
      {12.345, "12.345"},     {99999999999.0, "99999999999.0"},
      {1e10, "10000000000.0"}, {-1234.5, "-1234.5"},
      {12345678901.1234, "12345678901.1234"},
      {1e11, "1e+11"},        {0.0009, "9e-4"},
      {1.5e-6, "1.5e-6"},     {1e300, "1e+300"},
      {-2.5e20, "-2.5e+20"},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal_text_of_double(c.value), c.text) << c.text;
}

}  // namespace
}  // namespace lpfr
