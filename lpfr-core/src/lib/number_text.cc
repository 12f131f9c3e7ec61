#include "lib/number_text.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace lpfr {

std::string decimal_text_of_double(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  // Fixed notation below 1e11 needs at most 11 + 1 + 17 + sign characters;
  // scientific at most 17 digits, point, sign and a 5-character exponent.
  char buf[64];
  const double a = std::fabs(x);
  if (a == 0 || (a >= 1e-3 && a < 1e11)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    if (ec != std::errc{}) return "NaN";
    std::string out(buf, end);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // to_chars pads the exponent to two digits ("1.5e-06"); drop the padding.
  const std::size_t e = text.find('e');
  std::string out(text.substr(0, e + 2));  // mantissa, 'e' and the sign
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
  return out;
}

}  // namespace lpfr
