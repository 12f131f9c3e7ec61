#include "lib/json_read.h"

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdlib>

#include "lib/json_write.h"
#include "lib/unicode.h"

namespace lpfr {
namespace {

// Limits the recursion of value_into and with it the stack a deeply nested text can use. The
// outermost value has depth 0, so a value inside 128 containers is still read and one inside 129
// is refused.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a code point up to 0x10FFFF that is no surrogate, which read_string has settled before
// the call. For example, 0x402 takes two bytes: 0xC0 | 0x10 gives D0 and 0x80 | 0x02 gives 82.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Whether any of the 8 bytes at `p` is a control character, non-ASCII, '"'
// or '\\' (bit tricks on one 64-bit word).
bool ends_ascii_run(const char* p) {
  std::uint64_t w;
  // Copying avoids an unaligned read through a cast pointer. All 8 bytes must be readable, which
  // the caller checks. Byte order is irrelevant, as the answer covers the whole word.
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 1 from a zero byte borrows and sets its high bit, and ~x drops bytes that had it
  // set already. A borrow can mark a neighbour wrongly, but only when a real zero byte caused it,
  // so the yes or no for the word is right. XOR with a repeated character turns its matches into
  // zero bytes.
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;  // a byte below 0x20
  return ((w & kHigh) | control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

std::string describe_number(const JsonNumber& n) {
  if (auto* u = std::get_if<std::uint64_t>(&n.v)) return "integer `" + std::to_string(*u) + "`";
  if (auto* i = std::get_if<std::int64_t>(&n.v)) return "integer `" + std::to_string(*i) + "`";
  return "floating point `" + json_number_text(std::get<double>(n.v)) + "`";
}

std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_json_string(out, s);
  return out;
}

std::string describe_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return describe_number({v.get<std::uint64_t>()});
    case T::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      // Follows read_number, where the signed alternative holds negative integers only.
      if (i >= 0) return describe_number({static_cast<std::uint64_t>(i)});
      return describe_number({i});
    }
    case T::number_float: return describe_number({v.get<double>()});
    case T::string: return describe_string(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "null";
  }
}

char JsonTextReader::peek() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
  // Blanks before the returned character have been skipped for good. The '\0' for the end looks
  // the same as a real NUL byte in the text, so callers that must tell them apart ask at_end.
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

bool JsonTextReader::at_end() {
  // Called for its side effect: trailing blanks are skipped, so a text with nothing but blanks
  // left counts as ended.
  peek();
  return pos_ >= text_.size();
}

std::string JsonTextReader::error(std::string_view msg) const {
  // Lines count from 1 and columns count the bytes passed since the last newline. A caller that
  // steps over the bad byte first therefore gets its 1-based column: for "[x", pos_ is 2 and the
  // message says column 2. The scan from the start costs time only on failure.
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::string(msg) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool JsonTextReader::consume(char c) {
  // The at_end check keeps the '\0' that peek returns at the end from matching a wanted '\0'.
  if (peek() == c && !at_end()) {
    ++pos_;
    return true;
  }
  return false;
}

std::expected<void, std::string> JsonTextReader::expect(char c, std::string_view msg) {
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  if (!consume(c)) {
    ++pos_;
    return std::unexpected(error(msg));
  }
  return {};
}

std::expected<void, std::string> JsonTextReader::expect_end() {
  // Reading a value does not look at what follows it, so callers that expect a single value must
  // call this afterwards.
  if (!at_end()) {
    ++pos_;
    return std::unexpected(error("trailing characters"));
  }
  return {};
}

std::expected<std::string, std::string> JsonTextReader::read_string() {
  if (peek() != '"') return std::unexpected(error("expected a string"));
  ++pos_;
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c == '\\') {
      ++pos_;
      if (pos_ >= text_.size()) return std::unexpected(error("EOF while parsing a string"));
      char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto hex4 = [&]() -> std::expected<std::uint32_t, std::string> {
            if (pos_ + 4 > text_.size()) {
              pos_ = text_.size();
              return std::unexpected(error("EOF while parsing a string"));
            }
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              char h = text_[pos_++];
              v <<= 4;
              if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
              else return std::unexpected(error("invalid escape"));
            }
            return v;
          };
          auto first = hex4();
          if (!first) return std::unexpected(first.error());
          std::uint32_t cp = *first;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
              return std::unexpected(error("unexpected end of hex escape"));
            }
            pos_ += 2;
            auto second = hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return std::unexpected(error("invalid escape"));
      }
      continue;
    }
    if (c < 0x80) {
      // A run of plain ASCII in one append: journal lines carry long base64
      // texts, and a byte at a time made reading the journal the slowest
      // step of signing.
      std::size_t end = pos_ + 1;
      // Eight bytes at a time while none of them ends the run.
      while (end + 8 <= text_.size() && !ends_ascii_run(text_.data() + end)) end += 8;
      while (end < text_.size()) {
        const unsigned char d = static_cast<unsigned char>(text_[end]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++end;
      }
      out.append(text_.data() + pos_, end - pos_);
      pos_ = end;
      continue;
    }
    std::size_t len = utf8_sequence_length(text_, pos_);
    if (len == 0) {
      ++pos_;
      return std::unexpected(error("invalid unicode code point"));
    }
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
}

std::expected<JsonNumber, std::string> JsonTextReader::read_number() {
  peek();
  // The grammar is checked by hand first, because from_chars accepts forms that JSON does not,
  // such as "01" or "1.".
  const std::size_t start = pos_;
  bool negative = false;
  if (pos_ < text_.size() && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!digit(pos_)) {
    ++pos_;
    return std::unexpected(error("invalid number"));
  }
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before the point or exponent: "0.5" passes, "01" does not.
    if (digit(pos_)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (digit(pos_)) ++pos_;
  }
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit(pos_)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit(pos_)) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digit(pos_)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit(pos_)) ++pos_;
  }
  std::string_view num = text_.substr(start, pos_ - start);
  // Integers keep full precision: without a sign as uint64_t, negative ones as int64_t. One that
  // does not fit, such as 18446744073709551616, falls through to double. So does "-0", because an
  // integer would lose its sign.
  if (!is_float) {
    if (!negative) {
      std::uint64_t u = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), u);
      if (r.ec == std::errc()) return JsonNumber{u};
    } else {
      std::int64_t i = 0;
      auto r = std::from_chars(num.data(), num.data() + num.size(), i);
      if (r.ec == std::errc() && i != 0) return JsonNumber{i};
    }
  }
  double d = 0;
  auto r = std::from_chars(num.data(), num.data() + num.size(), d);
  if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && !std::isfinite(d))) {
    // Underflow reads as zero; overflow is refused.
    if (std::strtod(std::string(num).c_str(), nullptr) == 0) return JsonNumber{negative ? -0.0 : 0.0};
    return std::unexpected(error("number out of range"));
  }
  if (r.ec != std::errc()) return std::unexpected(error("invalid number"));
  return JsonNumber{d};
}

std::expected<bool, std::string> JsonTextReader::read_bool() {
  peek();
  // Compares just the letters of the word. Whatever follows, as in "truex", is left for the caller
  // to refuse.
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  ++pos_;
  return std::unexpected(error("expected value"));
}

std::expected<void, std::string> JsonTextReader::read_null() {
  peek();
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return {};
  }
  ++pos_;
  return std::unexpected(error("expected value"));
}

std::expected<nlohmann::json, std::string> JsonTextReader::read_value() {
  nlohmann::json v;
  auto r = value_into(&v, 0);
  if (!r) return std::unexpected(r.error());
  return v;
}

// Without a target the text is still checked in full by the same grammar, but no tree is built.
std::expected<void, std::string> JsonTextReader::skip_value() { return value_into(nullptr, 0); }

std::expected<std::string, std::string> JsonTextReader::read_and_describe() {
  char c = peek();
  // For containers the description is just the kind, so the content is skipped and not stored. It
  // must still be well formed, or its own error is returned.
  if (c == '[' || c == '{') {
    auto r = skip_value();
    if (!r) return std::unexpected(r.error());
    return std::string(c == '[' ? "sequence" : "map");
  }
  auto v = read_value();
  if (!v) return std::unexpected(v.error());
  return describe_value(*v);
}

// With out set, the parsed value is stored there; with nullptr it is checked and passed over. The
// target may be partly filled when an error comes back, which is why read_value returns its tree
// only on success.
std::expected<void, std::string> JsonTextReader::value_into(nlohmann::json* out, int depth) {
  if (depth > kMaxDepth) return std::unexpected(error("recursion limit exceeded"));
  char c = peek();
  // Must come before the switch, as the end of the text would otherwise be reported as an
  // unexpected character.
  if (at_end()) return std::unexpected(error("EOF while parsing a value"));
  switch (c) {
    case 'n': {
      auto r = read_null();
      if (!r) return r;
      if (out) *out = nullptr;
      return {};
    }
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return std::unexpected(b.error());
      if (out) *out = *b;
      return {};
    }
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      if (out) *out = std::move(*s);
      return {};
    }
    case '[': {
      ++pos_;
      if (out) *out = nlohmann::json::array();
      if (consume(']')) return {};
      while (true) {
        nlohmann::json elem;
        // The nullptr is passed down, so skipping builds nothing at any level.
        auto r = value_into(out ? &elem : nullptr, depth + 1);
        if (!r) return r;
        if (out) out->push_back(std::move(elem));
        if (consume(',')) {
          // Checked here to name the trailing comma; the next round would report the bracket
          // merely as a missing value.
          if (peek() == ']') {
            ++pos_;
            return std::unexpected(error("trailing comma"));
          }
          continue;
        }
        if (consume(']')) return {};
        if (at_end()) return std::unexpected(error("EOF while parsing a list"));
        ++pos_;
        return std::unexpected(error("expected `,` or `]`"));
      }
    }
    case '{': {
      ++pos_;
      if (out) *out = nlohmann::json::object();
      if (consume('}')) return {};
      while (true) {
        // Reached at the start and again after a comma, so a text cut off at either place is
        // reported as ended and not as having a bad key.
        if (at_end()) return std::unexpected(error("EOF while parsing an object"));
        if (peek() != '"') {
          ++pos_;
          return std::unexpected(error("key must be a string"));
        }
        auto key = read_string();
        if (!key) return std::unexpected(key.error());
        if (at_end()) return std::unexpected(error("EOF while parsing an object"));
        if (!consume(':')) {
          ++pos_;
          return std::unexpected(error("expected `:`"));
        }
        nlohmann::json elem;
        auto r = value_into(out ? &elem : nullptr, depth + 1);
        if (!r) return r;
        // A repeated key overwrites the earlier value: {"a":1,"a":2} yields 2. Duplicates are not
        // refused at this level.
        if (out) (*out)[*key] = std::move(elem);
        if (consume(',')) {
          if (peek() == '}') {
            ++pos_;
            return std::unexpected(error("trailing comma"));
          }
          continue;
        }
        if (consume('}')) return {};
        if (at_end()) return std::unexpected(error("EOF while parsing an object"));
        ++pos_;
        return std::unexpected(error("expected `,` or `}`"));
      }
    }
    default: {
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = read_number();
        if (!n) return std::unexpected(n.error());
        if (out) {
          // Assigns the alternative actually held, so the json value stays unsigned, signed or
          // floating point as read_number decided, and describe_value words it accordingly.
          std::visit([&](auto x) { *out = x; }, n->v);
        }
        return {};
      }
      ++pos_;
      return std::unexpected(error("expected value"));
    }
  }
}

}  // namespace lpfr
