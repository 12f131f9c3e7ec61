// Version texts of the program and of offered updates ("0.1.0", "v0.2").
//
//   auto own = parse_version(VESK_PROGRAM_VERSION);
//   auto offered = parse_version(manifest.version);
//   if (own && offered && version_is_newer(*offered, *own)) ...
#ifndef VESK_UPDATE_VERSION_H_
#define VESK_UPDATE_VERSION_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

// White space trimmed at both ends, every leading "v" removed, then split at
// each "."; every part (empty ones too) must be a decimal unsigned 64-bit
// number with an optional leading "+". Anything else gives none.
[[nodiscard]] std::optional<std::vector<std::uint64_t>> parse_version(std::string_view text);

// Element by element from the first; the first unequal element decides; of
// two lists where one is a prefix of the other the longer is greater.
[[nodiscard]] bool version_is_newer(const std::vector<std::uint64_t>& offered,
                                    const std::vector<std::uint64_t>& own);

}  // namespace vesk

#endif  // VESK_UPDATE_VERSION_H_
