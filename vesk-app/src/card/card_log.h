// Error-log lines of the card code.
#ifndef VESK_CARD_CARD_LOG_H_
#define VESK_CARD_CARD_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Writes one line to the program's error log (api/error_log.h).
void card_log_error(std::string_view line);

// Upper-case hexadecimal: a status word as four digits, a byte as two.
std::string hex4(std::uint16_t word);
std::string hex2(std::uint8_t byte);

}  // namespace vesk

#endif  // VESK_CARD_CARD_LOG_H_
