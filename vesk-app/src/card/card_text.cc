#include "card/card_text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace vesk {

std::string utf8_lossy(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Each byte yields at most one UTF-16 unit, and each unit at most three
  // UTF-8 bytes.
  std::vector<UChar> units(bytes.size() + 1);
  int32_t unit_count = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(units.data(), static_cast<int32_t>(units.size()), &unit_count, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  std::string out(static_cast<std::size_t>(unit_count) * 3 + 1, '\0');
  int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, units.data(), unit_count,
              &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

}  // namespace vesk
