// Reading one JSON document into a value tree, without exceptions.
//
//   std::optional<Json> tree = read_json_document(body);
//   if (!tree) ...  // not JSON, not UTF-8, too deep, or trailing garbage
//
// Objects keep their keys in ascending byte order; a key repeated in one
// object keeps its last value. Numbers keep three kinds: unsigned integer,
// negative integer, double (a fraction, an exponent, or outside the integer
// ranges). "-0" is no negative integer and reads as the double -0.0.
#ifndef LPFR_LIB_JSON_TREE_H_
#define LPFR_LIB_JSON_TREE_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lpfr {

// Deepest accepted nesting of arrays and objects (the outermost counts as 1).
inline constexpr std::size_t kMaxJsonDepth = 128;

// The document in `text`, or nothing when it is not one valid JSON value
// (only white space may follow it) or nests deeper than kMaxJsonDepth.
std::optional<nlohmann::json> read_json_document(std::string_view text);

}  // namespace lpfr

#endif  // LPFR_LIB_JSON_TREE_H_
