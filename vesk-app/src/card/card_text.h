// Text from the card and from PC/SC: bytes that need not be UTF-8.
#ifndef VESK_CARD_CARD_TEXT_H_
#define VESK_CARD_CARD_TEXT_H_

#include <string>
#include <string_view>

namespace vesk {

// `bytes` as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vesk

#endif  // VESK_CARD_CARD_TEXT_H_
