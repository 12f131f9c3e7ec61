#include "lib/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace lpfr {
namespace {

// Decodes the code point at `i`; a bad byte reads as U+FFFD of length 1.
UChar32 next_char(std::string_view s, std::size_t& i) {
  // U8_NEXT sets `c` to a negative value for an ill-formed sequence, which is what callers test
  // for. It moves forward by at least one byte even then, so their loops end.
  UChar32 c;
  // ICU works with int32_t positions, so the text must be shorter than 2 GiB.
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Applies a full-case ICU mapping to valid UTF-8; invalid input is returned as is.
template <typename Mapper>
std::string map_case(std::string_view text, Mapper mapper) {
  if (text.empty() || !is_valid_utf8(text)) return std::string(text);
  UErrorCode err = U_ZERO_ERROR;
  int32_t u16len = 0;
  // Measures only: with no destination, ICU reports the length needed along with an overflow
  // error. That error must be cleared, because ICU functions do nothing when called with a failure
  // already set.
  u_strFromUTF8(nullptr, 0, &u16len, text.data(), static_cast<int32_t>(text.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(u16len) + 1);
  u_strFromUTF8(src.data(), u16len + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &err);
  if (U_FAILURE(err)) return std::string(text);
  // Case mapping can lengthen text, as when "ß" becomes "SS". If this room isn't enough, `dlen`
  // still holds the full length and the mapper runs a second time.
  std::vector<UChar> dst(static_cast<std::size_t>(u16len) * 3 + 8);
  err = U_ZERO_ERROR;
  int32_t dlen = mapper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), u16len, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(dlen) + 1);
    err = U_ZERO_ERROR;
    dlen = mapper(dst.data(), static_cast<int32_t>(dst.size()), src.data(), u16len, &err);
  }
  if (U_FAILURE(err)) return std::string(text);
  // One UTF-16 unit needs at most three bytes of UTF-8, and a surrogate pair needs four for two
  // units, so this can't overflow. The extra byte leaves room for a terminator, and the resize
  // below cuts off the rest.
  std::string out(static_cast<std::size_t>(dlen) * 3 + 1, '\0');
  int32_t olen = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &olen, dst.data(), dlen, &err);
  if (U_FAILURE(err)) return std::string(text);
  out.resize(static_cast<std::size_t>(olen));
  return out;
}

}  // namespace

bool holds_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are C2 80 to C2 9F; in valid UTF-8 no other C2 pair
    // has a continuation byte below A0.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
  }
  return false;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (next_char(s, i) < 0) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    if (next_char(s, i) < 0) {
      // The replacement takes three bytes, so the result can be longer than the input.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

// An ill-formed sequence counts as one character, just as to_valid_utf8 writes one replacement for
// it, so both texts have the same count.
std::size_t char_count(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

// The result is always a character boundary, so cutting there never splits a character. When the
// text has fewer than `n` characters it is the text's size.
std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    next_char(s, i);
    --n;
  }
  return i;
}

// Returns a view into the argument, which must outlive it. Text of white space alone is used up by
// the first loop and gives an empty view.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    UChar32 c = next_char(s, next);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    UChar32 c = next_char(s, probe);
    // The character found by stepping back must end exactly at `end`. If it doesn't, the tail
    // holds stray continuation bytes, which count as content and stop the trimming.
    if (probe != end || c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = 0;
  while (i < s.size()) {
    std::size_t next = i;
    UChar32 c = next_char(s, next);
    // An ill-formed sequence stays part of its piece. The property must not be looked up for a
    // negative `c`.
    if (c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      // Between adjacent white space characters `i` equals `start`, so no empty piece is added.
      if (i > start) pieces.push_back(s.substr(start, i - start));
      start = next;
    }
    i = next;
  }
  if (s.size() > start) pieces.push_back(s.substr(start));
  return pieces;
}

// Bytes of multi-byte characters are all 0x80 or above and never fall within A-Z, so UTF-8 text
// stays intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string to_upper(std::string_view text) {
  // ASCII text upper-cases the same under the full Unicode rules; most
  // labels and keys are ASCII, so skip the conversions for them.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_upper(text);
  return map_case(text, [](UChar* d, int32_t dc, const UChar* s, int32_t sl, UErrorCode* e) {
    // The empty locale name selects ICU's root rules, so the result doesn't depend on the
    // machine's locale, for example for the Turkish "i".
    return u_strToUpper(d, dc, s, sl, "", e);
  });
}

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(text);
  return map_case(text, [](UChar* d, int32_t dc, const UChar* s, int32_t sl, UErrorCode* e) {
    return u_strToLower(d, dc, s, sl, "", e);
  });
}

std::string lower_first_char(std::string_view text) {
  if (text.empty()) return {};
  std::size_t i = 0;
  UChar32 c = next_char(text, i);
  // An ill-formed start leaves the whole text as it is.
  if (c < 0) return std::string(text);
  std::string first = map_case(text.substr(0, i), [](UChar* d, int32_t dc, const UChar* s, int32_t sl, UErrorCode* e) {
    return u_strToLower(d, dc, s, sl, "", e);
  });
  // The lower-case form may differ in length from the original, so the two parts are joined rather
  // than overwritten in place.
  return first + std::string(text.substr(i));
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Folding ASCII case never changes the length, so texts of different sizes can't be equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace lpfr
