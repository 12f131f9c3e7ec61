// Message digests of the signing flow: SHA-256 for the fence book's checks
// and the simulator's signature, MD5 for the verification URL's payload.
#ifndef VESK_LPFR_DIGEST_H_
#define VESK_LPFR_DIGEST_H_

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk {

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);
std::array<std::uint8_t, 16> md5_digest(std::span<const std::uint8_t> bytes);

}  // namespace vesk

#endif  // VESK_LPFR_DIGEST_H_
