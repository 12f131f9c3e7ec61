/*
 * Fills the members of a caller's object from JSON, either straight from text or from an already
 * parsed tree. The record readers match keys or array places to fields, then hand each field to a
 * visitor that picks the reading rule from the type of the bound pointer; nested records and lists
 * come back in through the array readers. Text and tree paths share the integer range check and
 * the message builders, and differ in that the text path adds the reader's position. That position
 * is taken when the message is built, so what has been consumed by then decides the reported
 * column.
 */
#include "lib/json_record.h"

#include <limits>

namespace lpfr {
namespace {

// Joins several lambdas into one visitor for std::visit. The target pointer types do not convert
// to one another, so a new FieldTarget alternative without its own lambda fails to compile rather
// than being read by the wrong rule.
template <typename... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
template <typename... Ts>
Overload(Ts...) -> Overload<Ts...>;

// Text-form errors carry the reader's position; value-form errors do not.
struct TextSide {
  JsonTextReader& r;
  std::string fail(std::string_view msg) const { return r.error(msg); }
};

std::string invalid_value_integer(std::string_view num, std::string_view expected) {
  return "invalid value: integer `" + std::string(num) + "`, expected " + std::string(expected);
}

// Range check of an integer of the reader's kind for an integer field.
template <typename Int>
std::expected<Int, std::string> integer_in_range(const JsonNumber& n, std::string_view what,
                                                 const std::function<std::string(std::string_view)>& fail) {
  if (auto* u = std::get_if<std::uint64_t>(&n.v)) {
    // The comparison is made in 64 unsigned bits, before narrowing, so nothing wraps. For u32 the
    // limit is 4294967295, so 4294967296 is refused instead of becoming 0; for i64,
    // 9223372036854775808 is one past the limit.
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(*u);
    return std::unexpected(fail(invalid_value_integer(std::to_string(*u), what)));
  }
  if (auto* i = std::get_if<std::int64_t>(&n.v)) {
    // The signed kind holds only negative numbers, so the lower bound is the only one left to
    // check. For an unsigned field this test is compiled out and a negative number goes straight
    // to the refusal below.
    if constexpr (std::is_signed_v<Int>) {
      if (*i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) return static_cast<Int>(*i);
    }
    return std::unexpected(fail(invalid_value_integer(std::to_string(*i), what)));
  }
  // A double is refused for its kind, not its value: 1.0 fails for an integer field even though it
  // is whole.
  return std::unexpected(fail(invalid_type(describe_number(n), what)));
}

// Requires a numeric value, since whatever is not an integer kind is read as a double. A tree may
// hold a non-negative number in the signed kind, for example when built from an int; it is moved
// to the unsigned kind here. Without that, integer_in_range would take a signed 5 for a negative
// number and refuse it for u32.
JsonNumber number_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  if (v.type() == T::number_unsigned) return {v.get<std::uint64_t>()};
  if (v.type() == T::number_integer) {
    std::int64_t i = v.get<std::int64_t>();
    if (i >= 0) return {static_cast<std::uint64_t>(i)};
    return {i};
  }
  return {v.get<double>()};
}

// Integers are accepted for double fields, so 12 reads as 12.0. Beyond 2^53 the conversion may
// round.
double as_double(const JsonNumber& n) {
  return std::visit([](auto x) { return static_cast<double>(x); }, n.v);
}

// One byte of lookahead tells a number from any other kind. The number is consumed before its
// range is checked, so a range error is placed behind its last digit. The output is written only
// after both steps succeed.
template <typename Int>
ReadResult read_int_text(JsonTextReader& r, Int* out, std::string_view what) {
  char c = r.peek();
  auto fail = [&](std::string_view m) { return r.error(m); };
  if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    auto v = integer_in_range<Int>(*n, what, fail);
    if (!v) return std::unexpected(v.error());
    *out = *v;
    return {};
  }
  return refuse_wrong_kind(r, what);
}

template <typename Int>
ReadResult read_int_value(const nlohmann::json& v, Int* out, std::string_view what) {
  // The tree has no text position, so the message passes through unchanged.
  auto fail = [](std::string_view m) { return std::string(m); };
  if (!v.is_number()) return std::unexpected(invalid_type(describe_value(v), what));
  auto i = integer_in_range<Int>(number_of(v), what, fail);
  if (!i) return std::unexpected(i.error());
  *out = *i;
  return {};
}

// Clearing first makes the result replace earlier contents. If a later element fails, those
// already read stay in the vector, so the caller must drop it on error.
ReadResult read_string_array_text(JsonTextReader& r, std::vector<std::string>* out) {
  out->clear();
  return read_array_text(r, [&](JsonTextReader& rr) -> ReadResult {
    if (rr.peek() != '"') {
      return refuse_wrong_kind(rr, "a string");
    }
    auto s = rr.read_string();
    if (!s) return std::unexpected(s.error());
    out->push_back(std::move(*s));
    return {};
  });
}

// The target's type alone selects the branch. The scalar branches peek before reading, so that a
// value of another kind can be consumed and described as a whole by refuse_wrong_kind.
ReadResult read_field_text(JsonTextReader& r, FieldTarget& target) {
  return std::visit(
      Overload{
          [&](std::string* s) -> ReadResult {
            if (r.peek() == '"') {
              auto v = r.read_string();
              if (!v) return std::unexpected(v.error());
              *s = std::move(*v);
              return {};
            }
            return refuse_wrong_kind(r, "a string");
          },
          [&](std::optional<std::string>* s) -> ReadResult {
            // Among JSON values only null starts with n. It empties the optional, while the plain
            // string branch above refuses it; an empty string is kept as a present value.
            if (r.peek() == 'n') {
              auto n = r.read_null();
              if (!n) return n;
              s->reset();
              return {};
            }
            if (r.peek() == '"') {
              auto v = r.read_string();
              if (!v) return std::unexpected(v.error());
              *s = std::move(*v);
              return {};
            }
            return refuse_wrong_kind(r, "a string");
          },
          [&](std::uint8_t* p) { return read_int_text(r, p, "u8"); },
          [&](std::uint16_t* p) { return read_int_text(r, p, "u16"); },
          [&](std::uint32_t* p) { return read_int_text(r, p, "u32"); },
          [&](std::int64_t* p) { return read_int_text(r, p, "i64"); },
          [&](std::uint64_t* p) { return read_int_text(r, p, "u64"); },
          [&](double* p) -> ReadResult {
            char c = r.peek();
            if (c == '-' || (c >= '0' && c <= '9')) {
              auto n = r.read_number();
              if (!n) return std::unexpected(n.error());
              *p = as_double(*n);
              return {};
            }
            return refuse_wrong_kind(r, "f64");
          },
          [&](bool* p) -> ReadResult {
            char c = r.peek();
            if (c == 't' || c == 'f') {
              auto b = r.read_bool();
              if (!b) return std::unexpected(b.error());
              *p = *b;
              return {};
            }
            return refuse_wrong_kind(r, "a boolean");
          },
          [&](nlohmann::json* p) -> ReadResult {
            // A raw JSON target accepts every kind of value, null included, so only malformed text
            // or the reader's own limits can fail here.
            auto v = r.read_value();
            if (!v) return std::unexpected(v.error());
            *p = std::move(*v);
            return {};
          },
          [&](std::vector<std::string>* p) { return read_string_array_text(r, p); },
          [&](CustomField& c) { return c.text(r); },
      },
      target);
}

// Tree counterpart of read_field_text, with the same accepted kinds per target. Keep the two in
// step when adding a type, or a record will read differently depending on its source.
ReadResult read_field_value(const nlohmann::json& v, FieldTarget& target) {
  return std::visit(
      Overload{
          [&](std::string* s) -> ReadResult {
            if (!v.is_string()) return std::unexpected(invalid_type(describe_value(v), "a string"));
            *s = v.get<std::string>();
            return {};
          },
          [&](std::optional<std::string>* s) -> ReadResult {
            if (v.is_null()) {
              s->reset();
              return {};
            }
            if (!v.is_string()) return std::unexpected(invalid_type(describe_value(v), "a string"));
            *s = v.get<std::string>();
            return {};
          },
          [&](std::uint8_t* p) { return read_int_value(v, p, "u8"); },
          [&](std::uint16_t* p) { return read_int_value(v, p, "u16"); },
          [&](std::uint32_t* p) { return read_int_value(v, p, "u32"); },
          [&](std::int64_t* p) { return read_int_value(v, p, "i64"); },
          [&](std::uint64_t* p) { return read_int_value(v, p, "u64"); },
          [&](double* p) -> ReadResult {
            if (!v.is_number()) return std::unexpected(invalid_type(describe_value(v), "f64"));
            *p = as_double(number_of(v));
            return {};
          },
          [&](bool* p) -> ReadResult {
            if (!v.is_boolean()) return std::unexpected(invalid_type(describe_value(v), "a boolean"));
            *p = v.get<bool>();
            return {};
          },
          [&](nlohmann::json* p) -> ReadResult {
            *p = v;
            return {};
          },
          [&](std::vector<std::string>* p) -> ReadResult {
            // Happens before the array check, so a value that is not an array is refused with the
            // vector already emptied.
            p->clear();
            return read_array_value(v, [&](const nlohmann::json& e) -> ReadResult {
              if (!e.is_string()) return std::unexpected(invalid_type(describe_value(e), "a string"));
              p->push_back(e.get<std::string>());
              return {};
            });
          },
          [&](CustomField& c) { return c.value(v); },
      },
      target);
}

std::string struct_text(std::string_view name) { return "struct " + std::string(name); }

std::string length_text(std::string_view name, std::size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + " element" + (n == 1 ? "" : "s");
}

std::string invalid_length(std::size_t found, std::string_view expected) {
  return "invalid length " + std::to_string(found) + ", expected " + std::string(expected);
}

// Expects one seen flag per field, at the same index. Only the first gap in declared order is
// reported, whatever order the input used.
std::optional<std::string> first_missing(std::span<RecordField> fields, const std::vector<bool>& seen) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i] && fields[i].required) return "missing field `" + std::string(fields[i].name) + "`";
  }
  return std::nullopt;
}

}  // namespace

// The value has to be consumed before the error is built, because the position is read at that
// moment: the text "x" in place of a record is reported at column 3, behind its closing quote. If
// the value is itself malformed, its syntax error is returned instead.
ReadResult refuse_wrong_kind(JsonTextReader& r, std::string_view expected) {
  auto found = r.read_and_describe();
  if (!found) return std::unexpected(found.error());
  return std::unexpected(r.error(invalid_type(*found, expected)));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

ReadResult read_record_text(JsonTextReader& r, std::string_view name, std::span<RecordField> fields) {
  char c = r.peek();
  // peek gives a zero byte at the end, which a real zero byte in the text would also give, so the
  // end is tested separately.
  if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
  if (c == '{') {
    r.consume('{');
    std::vector<bool> seen(fields.size(), false);
    // An empty object skips the loop but still goes through the missing field check.
    bool open = !r.consume('}');
    while (open) {
      if (r.at_end()) return std::unexpected(r.error("EOF while parsing an object"));
      if (r.peek() != '"') {
        // Taking the offending byte first makes the reported column include it.
        r.consume(r.peek());
        return std::unexpected(r.error("key must be a string"));
      }
      auto key = r.read_string();
      if (!key) return std::unexpected(key.error());
      // An index equal to the field count marks an unknown key.
      std::size_t idx = fields.size();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == *key) {
          idx = i;
          break;
        }
      }
      // Refused before the value is read, even when the first one was null.
      if (idx < fields.size() && seen[idx]) {
        return std::unexpected(r.error("duplicate field `" + *key + "`"));
      }
      if (auto ok = r.expect(':', "expected `:`"); !ok) return ok;
      if (idx < fields.size()) {
        // Records that the key appeared, not what it held, so an explicit null for an optional
        // field also counts as seen.
        seen[idx] = true;
        if (auto ok = read_field_text(r, fields[idx].target); !ok) return ok;
      } else if (auto ok = r.skip_value(); !ok) {
        // An unknown key's value is still parsed, so broken JSON inside it fails the whole record.
        return ok;
      }
      if (r.consume(',')) {
        // Checked here because the next round would otherwise report the brace as a key that is
        // not a string.
        if (r.peek() == '}') {
          r.consume('}');
          return std::unexpected(r.error("trailing comma"));
        }
        continue;
      }
      if (r.consume('}')) {
        open = false;
        continue;
      }
      if (r.at_end()) return std::unexpected(r.error("EOF while parsing an object"));
      r.consume(r.peek());
      return std::unexpected(r.error("expected `,` or `}`"));
    }
    // Runs only once the closing brace is consumed, so the error stands behind it: {"count":1}
    // reports column 11, its full length.
    if (auto missing = first_missing(fields, seen)) return std::unexpected(r.error(*missing));
    return {};
  }
  if (c == '[') {
    r.consume('[');
    // Missing trailing elements are an error unless every one of them may be absent.
    auto short_array = [&](std::size_t i) -> ReadResult {
      // i is the number of elements already read. With six fields and five elements, i is 5 and
      // the required sixth field gives "invalid length 5".
      for (std::size_t k = i; k < fields.size(); ++k) {
        if (fields[k].required) return std::unexpected(r.error(invalid_length(i, length_text(name, fields.size()))));
      }
      return {};
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) {
        // From the second field on, a separator or the end must come before the value; the first
        // field may only be preceded by the opening bracket.
        if (r.consume(']')) return short_array(i);
        if (!r.consume(',')) {
          if (r.at_end()) return std::unexpected(r.error("EOF while parsing a list"));
          r.consume(r.peek());
          return std::unexpected(r.error("expected `,` or `]`"));
        }
      } else if (r.consume(']')) {
        return short_array(0);
      }
      if (auto ok = read_field_text(r, fields[i].target); !ok) return ok;
    }
    if (r.consume(']')) return {};
    // Every field is filled, so a comma here is an error either way. The bracket is tried first to
    // tell a trailing comma from a surplus element, which is left unread. That attempt skips white
    // space, so the column may lie past the comma.
    if (r.consume(',')) {
      if (r.consume(']')) return std::unexpected(r.error("trailing comma"));
      return std::unexpected(r.error("trailing characters"));
    }
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing a list"));
    r.consume(r.peek());
    return std::unexpected(r.error("expected `,` or `]`"));
  }
  return refuse_wrong_kind(r, struct_text(name));
}

ReadResult read_record_value(const nlohmann::json& v, std::string_view name, std::span<RecordField> fields) {
  if (v.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // The tree holds its keys sorted and once each, so no duplicate check is needed, and among
    // several bad fields the one with the smallest key is reported.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == it.key()) {
          seen[i] = true;
          if (auto ok = read_field_value(it.value(), fields[i].target); !ok) return ok;
          break;
        }
      }
    }
    if (auto missing = first_missing(fields, seen)) return std::unexpected(*missing);
    return {};
  }
  if (v.is_array()) {
    // Both length checks come before any element is read, so a wrong length wins over a wrong
    // element and leaves the target untouched. The text form learns the length only as it goes,
    // and reports a bad element first.
    for (std::size_t k = v.size(); k < fields.size(); ++k) {
      if (fields[k].required) return std::unexpected(invalid_length(v.size(), length_text(name, fields.size())));
    }
    if (v.size() > fields.size()) {
      return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    }
    // The array is now no longer than the field list, so fields[i] exists for each element; fields
    // beyond its end keep their previous values.
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto ok = read_field_value(v[i], fields[i].target); !ok) return ok;
    }
    return {};
  }
  return std::unexpected(invalid_type(describe_value(v), struct_text(name)));
}

ReadResult read_record_document(std::string_view text, std::string_view name, std::span<RecordField> fields) {
  JsonTextReader r(text);
  if (auto ok = read_record_text(r, name, fields); !ok) return ok;
  // Surplus text fails the call although the fields are already filled, so a filled object alone
  // does not mean success.
  return r.expect_end();
}

// The element callback must consume exactly one value from the same reader, since the loop expects
// a comma or bracket right after it. An empty array succeeds without calling it.
ReadResult read_array_text(JsonTextReader& r, const std::function<ReadResult(JsonTextReader&)>& element) {
  if (r.peek() != '[') {
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing a value"));
    return refuse_wrong_kind(r, "a sequence");
  }
  r.consume('[');
  if (r.consume(']')) return {};
  while (true) {
    if (auto ok = element(r); !ok) return ok;
    if (r.consume(',')) {
      // Caught before the callback runs, so [1,] is reported as a trailing comma and not as a bad
      // element.
      if (r.peek() == ']') {
        r.consume(']');
        return std::unexpected(r.error("trailing comma"));
      }
      continue;
    }
    if (r.consume(']')) return {};
    // The end is tested before the generic refusal, so that cut-off input is told apart from a
    // wrong separator.
    if (r.at_end()) return std::unexpected(r.error("EOF while parsing a list"));
    r.consume(r.peek());
    return std::unexpected(r.error("expected `,` or `]`"));
  }
}

// Elements are visited in order and the first failure ends the walk, leaving whatever the callback
// has stored so far.
ReadResult read_array_value(const nlohmann::json& v, const std::function<ReadResult(const nlohmann::json&)>& element) {
  if (!v.is_array()) return std::unexpected(invalid_type(describe_value(v), "a sequence"));
  for (const auto& e : v) {
    if (auto ok = element(e); !ok) return ok;
  }
  return {};
}

}  // namespace lpfr
