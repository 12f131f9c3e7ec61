#include "lib/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/unicode.h"

namespace lpfr {
namespace {

// `depth` is the level of the value's own brackets: members are indented at depth + 1 and the
// closing bracket returns to depth. Top-level callers pass 0.
template <typename Json>
void write_value(const Json& v, std::string& out, bool pretty, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      out += json_number_text(v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      break;
    // JSON text has no form for binary data, so null stands in and the output still parses.
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      // Leaving early keeps an empty container as "[]" in pretty style too; the code below would
      // put a line break between the brackets.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        write_value(e, out, pretty, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(depth + 1);
        append_json_string(out, it.key());
        out += pretty ? ": " : ":";
        write_value(it.value(), out, pretty, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string write_json(const nlohmann::json& value, JsonStyle style) {
  std::string out;
  write_value(value, out, style == JsonStyle::kPretty, 0);
  return out;
}

std::string write_json(const nlohmann::ordered_json& value, JsonStyle style) {
  std::string out;
  write_value(value, out, style == JsonStyle::kPretty, 0);
  return out;
}

// Splits the scientific form into bare digits and an exponent, then sets the point again by the
// exponent. 123456.789 gives digits "123456789" and exponent 5, so six digits go before the point.
std::string json_number_text(double x) {
  if (!std::isfinite(x)) return "null";
  // Shortest round-trip digits and decimal exponent, from the scientific form.
  char buf[64];
  // The longest result has a sign, 17 digits, a point and an exponent like "e-308", 24 characters
  // in all, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = false;
  // The sign is read from the text because x < 0 is false for -0.0, which must come out as "-0.0".
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  // atoi accepts both the plus sign and the zero padding, so "+05" becomes 5. It needs a
  // terminated string, hence the copy.
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  double a = std::fabs(x);
  // Zero is named separately because it lies below the 1e-5 limit and would otherwise take the
  // exponent form.
  if (a == 0 || (a >= 1e-5 && a < 1e16)) {
    const int n = static_cast<int>(digits.size());
    if (a == 0) {
      out += "0.0";
    } else if (exponent >= 0) {
      // exponent + 1 digits belong before the point. For 20 the digits are "2" and the exponent is
      // 1, so one zero is added and then ".0".
      if (n <= exponent + 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
        out += ".0";
      } else {
        out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(exponent + 1));
      }
    } else {
      out += "0.";
      // 0.00001 has digits "1" and exponent -5, so four zeros follow the point.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  // Writing the exponent from the integer drops the padding: "1.5e-06" ends up as "1.5e-6".
  out += std::to_string(exponent < 0 ? -exponent : exponent);
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Runs that need no escape go in whole: receipts carry long plain texts
  // (the QR picture's base64, the receipt journal).
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(text, i);
      if (len == 0) {
        // Every reader refuses a file or reply that is not UTF-8: a byte
        // that starts no sequence is written as U+FFFD.
        out.append(text.data() + run, i - run);
        run = i + 1;
        out += "\xEF\xBF\xBD";
      } else {
        i += len - 1;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace lpfr
