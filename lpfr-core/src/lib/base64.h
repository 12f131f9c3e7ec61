// Standard base64 (RFC 4648 section 4: A-Z a-z 0-9 "+" "/", "=" padding, no
// line breaks), used for every binary field the program sends or receives.
//
//   std::string text = lpfr::base64_encode(bytes);
//   std::optional<std::vector<std::uint8_t>> back = lpfr::base64_decode(text);
#ifndef LPFR_LIB_BASE64_H_
#define LPFR_LIB_BASE64_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lpfr {

// The padded text; its length is always a multiple of 4.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);

// Strict decoding of the form base64_encode writes: the length a multiple of
// 4, only alphabet characters, "=" only as the one or two final characters,
// and the unused bits of the last group zero. Anything else (white space and
// line breaks included) gives nothing, so each byte string has exactly one
// accepted text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace lpfr

#endif  // LPFR_LIB_BASE64_H_
