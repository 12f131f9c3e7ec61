// The tray picture: a white receipt with three lines on a teal disc,
// drawn once into a constant RGBA table.
#include <algorithm>
#include <cmath>

#include "tray/tray.h"

namespace vesk {

namespace {

using Pixels = std::array<std::uint8_t, kTrayIconSize * kTrayIconSize * 4>;

Pixels draw_icon() {
  Pixels px{};
  constexpr double kCentre = (kTrayIconSize - 1) / 2.0;
  constexpr double kRadius = 15.5;
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>((y * kTrayIconSize + x) * 4)];
      const double d = std::hypot(x - kCentre, y - kCentre);
      // One pixel of soft edge keeps the disc round at this size.
      const double coverage = std::clamp(kRadius - d, 0.0, 1.0);
      if (coverage == 0.0) continue;
      const bool paper = x >= 10 && x <= 21 && y >= 7 && y <= 24;
      const bool line = paper && x >= 12 && x <= 19 && (y == 11 || y == 15 || y == 19);
      // The receipt's torn lower edge: every other pixel column is cut.
      const bool torn = y == 24 && x % 2 == 1;
      if (paper && !line && !torn) {
        p[0] = 255, p[1] = 255, p[2] = 255;
      } else {
        p[0] = 0x0f, p[1] = 0x76, p[2] = 0x6e;
      }
      p[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return px;
}

}  // namespace

const Pixels& tray_icon_pixels() {
  static const Pixels pixels = draw_icon();
  return pixels;
}

platform::RgbaImage tray_icon_image() {
  const Pixels& px = tray_icon_pixels();
  return platform::RgbaImage{kTrayIconSize, kTrayIconSize, std::vector<std::uint8_t>(px.begin(), px.end())};
}

}  // namespace vesk
