/*
 * Formats through snprintf with zero padding, so 0x5 gives "0005" or "05"; each buffer has room
 * for the terminator.
 */
#include "card/card_log.h"

#include <cstdio>

namespace vesk {

std::string hex4(std::uint16_t word) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(word));
  return text;
}

std::string hex2(std::uint8_t byte) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(byte));
  return text;
}

}  // namespace vesk
