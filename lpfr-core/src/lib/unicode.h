// Unicode text helpers on UTF-8 strings, by the Unicode rules (ICU).
// Invalid UTF-8 is never produced; functions given invalid UTF-8 treat each
// bad byte as one character and keep it.
#ifndef LPFR_LIB_UNICODE_H_
#define LPFR_LIB_UNICODE_H_

#include <cstddef>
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
// sequence). REQUIRES: at < text.size(). Needs no tables: for hot loops.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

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
