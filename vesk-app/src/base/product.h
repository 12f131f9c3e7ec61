// The program's name and version as the user sees them: the tray title and
// tooltip, the window title, the status reply and the update comparison.
#ifndef VESK_BASE_PRODUCT_H_
#define VESK_BASE_PRODUCT_H_

#include <string_view>

namespace vesk {

inline constexpr std::string_view kProductName = "Lumivane Vesk";
inline constexpr std::string_view kProgramVersion = VESK_PROGRAM_VERSION;

}  // namespace vesk

#endif  // VESK_BASE_PRODUCT_H_
