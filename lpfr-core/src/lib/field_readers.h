// Readers of single fields of the invoice request, used by
// parse_invoice_request. Each reader appends at most one FieldError to the
// list it is given and returns a neutral value (no text, 0, false) on error.
//
//   FieldMap top(body, kTopFields);
//   auto cashier = read_string_field(top, "cashier", PropertyPath::top("cashier"), 50, errors);
#ifndef LPFR_LIB_FIELD_READERS_H_
#define LPFR_LIB_FIELD_READERS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/invoice_request.h"

namespace lpfr {

using Json = nlohmann::json;

[[nodiscard]] FieldError field_error(std::string_view property, std::string_view code);
[[nodiscard]] FieldError field_error_from_string(std::string property, std::string_view code);

// The errors of one body as they are gathered: the first error of each
// property, in the order gathered, and no more than kMaxFieldErrors of them.
// A second error of a property, and every error once the list is full, is
// dropped; the readers' loops stop at full(), so a body of a million bad
// entries costs what one of a hundred does.
class FieldErrors {
 public:
  void push_back(FieldError error);
  bool full() const { return list_.size() >= kMaxFieldErrors; }
  bool empty() const { return list_.empty(); }
  std::size_t size() const { return list_.size(); }
  // REQUIRES: i < size().
  FieldError& operator[](std::size_t i) { return list_[i]; }
  std::vector<FieldError> take() && { return std::move(list_); }

 private:
  std::vector<FieldError> list_;
};

// The property path of a field; the text is only built when an error needs it.
class PropertyPath {
 public:
  static PropertyPath top(std::string_view name) { return {Kind::kTop, {}, 0, name, 0}; }
  // "payment[{}].{}", "items[{}].{}"
  static PropertyPath entry(std::string_view list, std::size_t i, std::string_view name) {
    return {Kind::kEntry, list, i, name, 0};
  }
  // "items[{}].labels[{}]"
  static PropertyPath label(std::size_t item, std::size_t j) {
    return {Kind::kLabel, {}, item, {}, j};
  }
  // "options.{}"
  static PropertyPath option(std::string_view name) { return {Kind::kOption, {}, 0, name, 0}; }

  std::string text() const;

 private:
  enum class Kind { kTop, kEntry, kLabel, kOption };
  PropertyPath(Kind kind, std::string_view list, std::size_t index, std::string_view name,
               std::size_t element)
      : kind_(kind), list_(list), index_(index), name_(name), element_(element) {}
  Kind kind_;
  std::string_view list_;
  std::size_t index_;
  std::string_view name_;
  std::size_t element_;
};

// The members of one JSON object that match the given field names, where a key
// matches when it equals the field name after its first character is replaced
// by its Unicode lower-case form. Of several keys that match one field, the
// one later in ascending byte order wins. A value that is not an object reads
// as an object without keys.
// REQUIRES: `fields` has at most kMaxFields names and outlives the map, as
// does `object`.
class FieldMap {
 public:
  static constexpr std::size_t kMaxFields = 16;
  FieldMap(const Json& object, std::span<const std::string_view> fields);
  // nullptr when no key matches `field` (which must be one of the fields).
  const Json* find(std::string_view field) const;

 private:
  std::span<const std::string_view> fields_;
  std::array<const Json*, kMaxFields> found_{};
};

// Absent or null: nothing. A text: trimmed of Unicode white space; blank gives
// "2805", more than `max_chars` characters "2803". Other types: "2806".
std::optional<std::string> read_string_field(const FieldMap& map, std::string_view key,
                                             const PropertyPath& path, std::size_t max_chars,
                                             FieldErrors& errors);

// The text reader with 40 characters, then the date-time shape
// (YYYY-MM-DD, "T" or blank, hh:mm:ss, anything after) and parse_datetime.
// Errors are the text reader's or "2805", at the property `key`.
std::optional<std::string> read_datetime_field(const FieldMap& map, std::string_view key,
                                               FieldErrors& errors);

// Absent or null: "2800". A number x with 0 <= x < 1e14: x * 10000 rounded
// half away from zero; other numbers "2804"; other types "2806". 0 on error.
std::int64_t read_amount_field(const FieldMap& map, std::string_view key, const PropertyPath& path,
                               FieldErrors& errors);

// Absent or null: "2800". A text equal to one of `names` ignoring ASCII case,
// or an unsigned integer below names.size(): its index. Else "2805". 0 on error.
std::uint8_t read_enum_field(const FieldMap& map, std::string_view key, const PropertyPath& path,
                             std::span<const std::string_view> names,
                             FieldErrors& errors);

// The flag `name` of the top-level "options" value (nullptr when absent): the
// first key in byte order equal to `name` ignoring ASCII case; null, absent,
// 0 or "0" give false, 1 or "1" (trimmed) true, anything else "2805".
bool read_options(const Json* options, std::string_view name, FieldErrors& errors);

// Whether the trimmed text has the date-time shape and ranges the date-time
// reader requires and parse_datetime reads it.
bool is_valid_datetime_text(std::string_view text);

// The decimal text of a JSON number: integers plainly, doubles by
// decimal_text_of_double. REQUIRES: value.is_number().
std::string decimal_text_of_number(const Json& value);

}  // namespace lpfr

#endif  // LPFR_LIB_FIELD_READERS_H_
