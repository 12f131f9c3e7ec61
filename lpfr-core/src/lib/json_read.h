// A pull reader over JSON text, for the record readers (json_record.h).
//
// It keeps its byte position so that every error can say where the reader
// stood: "{message} at line {L} column {C}". Numbers keep three kinds:
// unsigned integer, negative integer, double (a point, an exponent, -0, or an
// integer beyond 64 bits). Never throws.
#ifndef LPFR_LIB_JSON_READ_H_
#define LPFR_LIB_JSON_READ_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace lpfr {

// A JSON number as read: its kind decides which fields accept it.
struct JsonNumber {
  std::variant<std::uint64_t, std::int64_t, double> v;  // int64 only when negative
};

// Describes a found value for "invalid type" messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"",
// "sequence", "map".
std::string describe_number(const JsonNumber& n);
std::string describe_string(std::string_view s);
std::string describe_value(const nlohmann::json& v);

class JsonTextReader {
 public:
  explicit JsonTextReader(std::string_view text) : text_(text) {}

  // Skips white space and returns the next byte, or '\0' at the end.
  char peek();
  bool at_end();
  std::size_t position() const { return pos_; }

  // Error text "{msg} at line {L} column {C}" at the current position.
  std::string error(std::string_view msg) const;

  // Token readers. Each leaves the reader just behind what it read.
  std::expected<std::string, std::string> read_string();
  std::expected<JsonNumber, std::string> read_number();
  std::expected<bool, std::string> read_bool();
  std::expected<void, std::string> read_null();
  std::expected<void, std::string> expect(char c, std::string_view msg);
  // Consumes `c` when it is next (after white space).
  bool consume(char c);

  // Reads any value, kept as a tree (objects sorted), or thrown away.
  std::expected<nlohmann::json, std::string> read_value();
  std::expected<void, std::string> skip_value();

  // A found value of the wrong kind: consumes it and describes it.
  std::expected<std::string, std::string> read_and_describe();

  // Only white space may remain.
  std::expected<void, std::string> expect_end();

 private:
  std::expected<void, std::string> value_into(nlohmann::json* out, int depth);

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace lpfr

#endif  // LPFR_LIB_JSON_READ_H_
