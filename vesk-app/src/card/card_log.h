// The hexadecimal forms in the card code's error-log lines.
#ifndef VESK_CARD_CARD_LOG_H_
#define VESK_CARD_CARD_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Upper-case hexadecimal: a status word as four digits, a byte as two.
std::string hex4(std::uint16_t word);
std::string hex2(std::uint8_t byte);

}  // namespace vesk

#endif  // VESK_CARD_CARD_LOG_H_
