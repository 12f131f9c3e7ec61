// The one JSON text writer of the program.
//
// Two tree kinds, two key orders:
//   nlohmann::json          objects sorted by key bytes (the "value form": API
//                           replies, audit data, the settings state);
//   nlohmann::ordered_json  keys in insertion order (the "record form": files
//                           written field by field in declared order).
// Both are written with the same number and string rules:
//   integers plain; doubles shortest round-trip, plain with at least one digit
//   after the point when 1e-5 <= |x| < 1e16 (20.0, 0.00001), else with a
//   signed exponent (1e+16, 1.5e-6); non-finite doubles as null; strings escape
//   only '"', '\\' and control characters, and every text is written as
//   UTF-8: a sequence that is not UTF-8 becomes U+FFFD, so no file or reply
//   written here fails a JSON reader.
#ifndef LPFR_LIB_JSON_WRITE_H_
#define LPFR_LIB_JSON_WRITE_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lpfr {

enum class JsonStyle { kCompact, kPretty };  // kPretty: two-space indent

std::string write_json(const nlohmann::json& value, JsonStyle style = JsonStyle::kCompact);
std::string write_json(const nlohmann::ordered_json& value, JsonStyle style = JsonStyle::kCompact);

// The number text of a double as above ("null" when not finite).
std::string json_number_text(double x);

// Appends `text` as a quoted JSON string (invalid UTF-8 as U+FFFD).
void append_json_string(std::string& out, std::string_view text);

}  // namespace lpfr

#endif  // LPFR_LIB_JSON_WRITE_H_
