/*
 * Turns dotted version text into a list of numbers and orders two such lists. One part that
 * parse_part refuses rejects the whole text, so a half-read version never reaches the comparison.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>

#include "lib/unicode.h"

namespace vesk {
namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  // from_chars alone would accept a "-" and stop early at other characters.
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // A value above 18446744073709551615 sets ec to out of range, so it gives none instead of
  // wrapping.
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text) {
  text = lpfr::trim_white_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  for (;;) {
    const auto dot = text.find('.');
    // Without a further dot, substr(0, npos) takes the rest. After the last dot of "1.2." that
    // rest is empty, and parse_part refuses it.
    auto value = parse_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts.push_back(*value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

bool version_is_newer(const std::vector<std::uint64_t>& offered, const std::vector<std::uint64_t>& own) {
  // Lexicographic order is exactly the rule: first difference, else length.
  return std::lexicographical_compare(own.begin(), own.end(), offered.begin(), offered.end());
}

}  // namespace vesk
