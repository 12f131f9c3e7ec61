#include "lib/field_readers.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "lib/number_text.h"
#include "lib/unicode.h"
#include "tax/datetime.h"

namespace lpfr {
namespace {

constexpr std::string_view kMissing = "2800";
constexpr std::string_view kTooLong = "2803";
constexpr std::string_view kOutOfRange = "2804";
constexpr std::string_view kInvalid = "2805";
constexpr std::string_view kWrongType = "2806";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `key` with its first character lower-cased equals `field`. ASCII
// first characters are common and need no case tables.
bool key_matches(std::string_view key, std::string_view field) {
  if (key.empty()) return field.empty();
  const unsigned char first = static_cast<unsigned char>(key.front());
  if (first < 0x80) {
    const char lowered = (first >= 'A' && first <= 'Z') ? static_cast<char>(first + 32)
                                                         : static_cast<char>(first);
    return !field.empty() && field.front() == lowered && key.substr(1) == field.substr(1);
  }
  return lower_first_char(key) == field;
}

// The value of `width` ASCII digits at `pos`, or -1.
int digits_at(std::string_view t, std::size_t pos, std::size_t width) {
  int v = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (!is_digit(t[i])) return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

}  // namespace

FieldError field_error(std::string_view property, std::string_view code) {
  return FieldError{std::string(property), {std::string(code)}};
}

void FieldErrors::push_back(FieldError error) {
  // A search of at most kMaxFieldErrors entries.
  if (full() || std::any_of(list_.begin(), list_.end(),
                            [&](const FieldError& kept) { return kept.property == error.property; })) {
    return;
  }
  list_.push_back(std::move(error));
}

FieldError field_error_from_string(std::string property, std::string_view code) {
  return FieldError{std::move(property), {std::string(code)}};
}

std::string PropertyPath::text() const {
  switch (kind_) {
    case Kind::kTop:
      return std::string(name_);
    case Kind::kEntry:
      return std::string(list_) + "[" + std::to_string(index_) + "]." + std::string(name_);
    case Kind::kLabel:
      return "items[" + std::to_string(index_) + "].labels[" + std::to_string(element_) + "]";
    case Kind::kOption:
      return "options." + std::string(name_);
  }
  return {};
}

FieldMap::FieldMap(const Json& object, std::span<const std::string_view> fields)
    : fields_(fields.first(std::min(fields.size(), kMaxFields))) {
  if (!object.is_object()) return;
  // Keys come in ascending byte order, so a later match replaces an earlier one.
  for (const auto& [key, value] : object.items()) {
    for (std::size_t f = 0; f < fields_.size(); ++f) {
      if (key_matches(key, fields_[f])) {
        found_[f] = &value;
        break;
      }
    }
  }
}

const Json* FieldMap::find(std::string_view field) const {
  for (std::size_t f = 0; f < fields_.size(); ++f) {
    if (fields_[f] == field) return found_[f];
  }
  return nullptr;
}

std::optional<std::string> read_string_field(const FieldMap& map, std::string_view key,
                                             const PropertyPath& path, std::size_t max_chars,
                                             FieldErrors& errors) {
  const Json* v = map.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    errors.push_back(field_error_from_string(path.text(), kWrongType));
    return std::nullopt;
  }
  const std::string_view trimmed = trim_white_space(v->get_ref<const std::string&>());
  if (trimmed.empty()) {
    errors.push_back(field_error_from_string(path.text(), kInvalid));
    return std::nullopt;
  }
  // A character is at least one byte: short texts need no counting.
  if (trimmed.size() > max_chars && char_count(trimmed) > max_chars) {
    errors.push_back(field_error_from_string(path.text(), kTooLong));
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_valid_datetime_text(std::string_view t) {
  if (t.size() < 19) return false;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') || t[13] != ':' ||
      t[16] != ':') {
    return false;
  }
  const int year = digits_at(t, 0, 4), month = digits_at(t, 5, 2), day = digits_at(t, 8, 2);
  const int hour = digits_at(t, 11, 2), minute = digits_at(t, 14, 2), second = digits_at(t, 17, 2);
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
  return parse_datetime(t).has_value();
}

std::optional<std::string> read_datetime_field(const FieldMap& map, std::string_view key,
                                               FieldErrors& errors) {
  auto text = read_string_field(map, key, PropertyPath::top(key), 40, errors);
  if (text && !is_valid_datetime_text(*text)) {
    errors.push_back(field_error(key, kInvalid));
    return std::nullopt;
  }
  return text;
}

std::int64_t read_amount_field(const FieldMap& map, std::string_view key, const PropertyPath& path,
                               FieldErrors& errors) {
  const Json* v = map.find(key);
  if (v == nullptr || v->is_null()) {
    errors.push_back(field_error_from_string(path.text(), kMissing));
    return 0;
  }
  if (!v->is_number()) {
    errors.push_back(field_error_from_string(path.text(), kWrongType));
    return 0;
  }
  const double x = v->get<double>();
  if (!(x >= 0 && x < 1e14)) {
    errors.push_back(field_error_from_string(path.text(), kOutOfRange));
    return 0;
  }
  // Below 1e18, well inside the 64-bit range; std::round rounds halves away from zero.
  return static_cast<std::int64_t>(std::round(x * 10000));
}

std::uint8_t read_enum_field(const FieldMap& map, std::string_view key, const PropertyPath& path,
                             std::span<const std::string_view> names,
                             FieldErrors& errors) {
  const Json* v = map.find(key);
  if (v == nullptr || v->is_null()) {
    errors.push_back(field_error_from_string(path.text(), kMissing));
    return 0;
  }
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (equals_ascii_ci(text, names[i])) return static_cast<std::uint8_t>(i);
    }
  } else if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n < names.size()) return static_cast<std::uint8_t>(n);
  }
  errors.push_back(field_error_from_string(path.text(), kInvalid));
  return 0;
}

bool read_options(const Json* options, std::string_view name, FieldErrors& errors) {
  if (options == nullptr || !options->is_object()) return false;
  const Json* v = nullptr;
  for (const auto& [key, value] : options->items()) {
    if (equals_ascii_ci(key, name)) {
      v = &value;
      break;
    }
  }
  if (v == nullptr || v->is_null()) return false;
  std::string_view text;
  std::string number_text;
  if (v->is_number_integer()) {
    number_text = decimal_text_of_number(*v);
    text = number_text;
  } else if (v->is_string()) {
    text = trim_white_space(v->get_ref<const std::string&>());
  }
  if (text == "1") return true;
  if (text == "0") return false;
  errors.push_back(field_error_from_string(PropertyPath::option(name).text(), kInvalid));
  return false;
}

std::string decimal_text_of_number(const Json& value) {
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return decimal_text_of_double(value.get<double>());
}

}  // namespace lpfr
