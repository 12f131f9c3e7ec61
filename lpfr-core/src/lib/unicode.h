// Unicode text helpers on UTF-8 strings, by the Unicode rules (ICU).
// Invalid UTF-8 is never produced; functions given invalid UTF-8 treat each
// bad byte as one character and keep it.
#ifndef LPFR_LIB_UNICODE_H_
#define LPFR_LIB_UNICODE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lpfr {

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 to
// 4 bytes), or 0 when none starts there (a stray continuation byte, an
// overlong form, an encoded surrogate, a code point beyond U+10FFFF, a cut
// sequence). REQUIRES: at < text.size(). Inline and without tables: the JSON
// reader and writer call it for every non-ASCII character of the journal.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

// Whether the text holds a control character (general category Cc: U+0000 to
// U+001F, U+007F to U+009F). REQUIRES: text is valid UTF-8.
bool holds_control_character(std::string_view text);

// Number of code points.
std::size_t char_count(std::string_view text);

// Removes characters with the White_Space property at both ends.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of White_Space characters, empty pieces skipped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode upper-casing (one character may become several).
std::string to_upper(std::string_view text);

// Full Unicode lower-casing.
std::string to_lower(std::string_view text);

// A-Z to a-z, every other byte as it is (protocol names: header names, paths,
// URLs).
std::string ascii_lower(std::string_view text);

// a-z to A-Z, every other byte as it is.
std::string ascii_upper(std::string_view text);

// The first character replaced by its full Unicode lower-case form.
std::string lower_first_char(std::string_view text);

// The first `n` code points (all when fewer) and the byte offset after them.
std::size_t byte_offset_of_char(std::string_view text, std::size_t n);

// Whether `a` and `b` are equal ignoring ASCII letter case.
bool equals_ascii_ci(std::string_view a, std::string_view b);

}  // namespace lpfr

#endif  // LPFR_LIB_UNICODE_H_
