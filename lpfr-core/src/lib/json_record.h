// Declarative reading of records from JSON text or from a parsed value tree.
//
// A record is described by a list of fields bound to the members of the
// object being filled:
//
//   std::vector<RecordField> tax_rate_fields(TaxRate& r) {
//     return {{"rate", &r.rate}, {"label", &r.label}};
//   }
//   TaxRate rate;
//   auto fields = tax_rate_fields(rate);
//   auto ok = read_record_text(reader, "TaxRate", fields);
//
// Both forms are accepted: an object (keys matched exactly, unknown keys read
// and thrown away, a key twice refused before its value with "duplicate field
// `x`", missing required fields refused with "missing field `x`" in declared
// order) or an array of the fields in declared order (missing trailing
// elements allowed only where every one of them may be absent, else "invalid
// length N, expected struct X with M elements"; one element too many is "trailing
// characters", or "trailing comma" before the bracket). Text readers add
// " at line L column C" to every message; value readers give it alone.
//
// On an error the target object may hold some fields already read: callers
// read into a fresh object and drop it on failure.
#ifndef LPFR_LIB_JSON_RECORD_H_
#define LPFR_LIB_JSON_RECORD_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json_read.h"

namespace lpfr {

using ReadResult = std::expected<void, std::string>;

// A field with its own reading rule (nested records, lists, enums).
struct CustomField {
  std::function<ReadResult(JsonTextReader&)> text;
  std::function<ReadResult(const nlohmann::json&)> value;
};

using FieldTarget =
    std::variant<std::string*, std::optional<std::string>*, std::uint8_t*, std::uint16_t*,
                 std::uint32_t*, std::int64_t*, std::uint64_t*, double*, bool*, nlohmann::json*,
                 std::vector<std::string>*, CustomField>;

struct RecordField {
  RecordField(std::string_view n, FieldTarget t, bool req = true)
      : name(n), target(std::move(t)), required(req) {
    // An optional text may always be absent.
    if (std::holds_alternative<std::optional<std::string>*>(target)) required = false;
  }
  std::string_view name;
  FieldTarget target;
  bool required;
};

// `name` is the record's name as errors show it ("InvoiceResult" gives
// "struct InvoiceResult" and "struct InvoiceResult with 23 elements").
ReadResult read_record_text(JsonTextReader& reader, std::string_view name,
                            std::span<RecordField> fields);
ReadResult read_record_value(const nlohmann::json& value, std::string_view name,
                             std::span<RecordField> fields);

// One whole document: the record, then only white space.
ReadResult read_record_document(std::string_view text, std::string_view name,
                                std::span<RecordField> fields);

// Reads a JSON array whose elements are read by `element` (text form).
ReadResult read_array_text(JsonTextReader& reader,
                           const std::function<ReadResult(JsonTextReader&)>& element);
ReadResult read_array_value(const nlohmann::json& value,
                            const std::function<ReadResult(const nlohmann::json&)>& element);

// A list of records of type T, `fields_of` binding a T's members.
template <typename T, typename FieldsOf>
CustomField record_list(std::vector<T>* out, std::string_view name, FieldsOf fields_of) {
  return CustomField{
      [out, name, fields_of](JsonTextReader& r) -> ReadResult {
        out->clear();
        return read_array_text(r, [&](JsonTextReader& rr) -> ReadResult {
          T item{};
          std::vector<RecordField> f = fields_of(item);
          if (auto ok = read_record_text(rr, name, f); !ok) return ok;
          out->push_back(std::move(item));
          return {};
        });
      },
      [out, name, fields_of](const nlohmann::json& v) -> ReadResult {
        out->clear();
        return read_array_value(v, [&](const nlohmann::json& e) -> ReadResult {
          T item{};
          std::vector<RecordField> f = fields_of(item);
          if (auto ok = read_record_value(e, name, f); !ok) return ok;
          out->push_back(std::move(item));
          return {};
        });
      }};
}

// Reads a whole list document (text) of records.
template <typename T, typename FieldsOf>
std::expected<std::vector<T>, std::string> read_record_list_text(JsonTextReader& reader,
                                                                 std::string_view name,
                                                                 FieldsOf fields_of) {
  std::vector<T> out;
  CustomField list = record_list(&out, name, fields_of);
  if (auto ok = list.text(reader); !ok) return std::unexpected(ok.error());
  return out;
}

template <typename T, typename FieldsOf>
std::expected<std::vector<T>, std::string> read_record_list_value(const nlohmann::json& value,
                                                                  std::string_view name,
                                                                  FieldsOf fields_of) {
  std::vector<T> out;
  CustomField list = record_list(&out, name, fields_of);
  if (auto ok = list.value(value); !ok) return std::unexpected(ok.error());
  return out;
}

// "invalid type: {found}, expected {what}"
std::string invalid_type(std::string_view found, std::string_view expected);

// Reads the value at the reader (of the wrong kind) and refuses it with
// invalid_type, positioned behind it.
ReadResult refuse_wrong_kind(JsonTextReader& r, std::string_view expected);

}  // namespace lpfr

#endif  // LPFR_LIB_JSON_RECORD_H_
