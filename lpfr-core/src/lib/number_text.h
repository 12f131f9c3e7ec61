// Decimal texts of numbers as the invoice validation compares them.
//
//   decimal_text_of_double(2.0)    -> "2.0"
//   decimal_text_of_double(0.001)  -> "0.001"
//   decimal_text_of_double(1e11)   -> "1e+11"
//
// This is the reading-side rule (cashier or labels sent as numbers, the
// precision check of quantities); JSON output has its own writer.
#ifndef LPFR_LIB_NUMBER_TEXT_H_
#define LPFR_LIB_NUMBER_TEXT_H_

#include <string>

namespace lpfr {

// The shortest text that reads back as `x`. Zero and 0.001 <= |x| < 1e11 are
// written plainly with at least one digit after the point ("20.0", "-0.0");
// other values as mantissa and signed exponent without leading zeros
// ("1e+11", "1.5e-6"). Not-finite values give "NaN", "inf" or "-inf".
std::string decimal_text_of_double(double x);

}  // namespace lpfr

#endif  // LPFR_LIB_NUMBER_TEXT_H_
