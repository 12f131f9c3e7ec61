#include "qr/verification_qr.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <qrcodegen/qrcodegen.hpp>
#include <vector>

#include "lib/base64.h"
#include "qr/gif_image.h"
#include "qr/qr_mask.h"
#include "qr/qr_segments.h"

namespace vesk {
namespace {

using qrcodegen::QrSegment;

constexpr int kModulePixels = 4;
constexpr int kBorderPixels = 16;

std::vector<QrSegment> to_qr_segments(std::string_view data, const SegmentPlan& plan) {
  std::vector<QrSegment> segments;
  segments.reserve(plan.segments.size());
  for (const Segment& s : plan.segments) {
    const std::string_view part = data.substr(s.offset, s.length);
    switch (s.mode) {
      case SegmentMode::kNumeric:
        segments.push_back(QrSegment::makeNumeric(std::string(part).c_str()));
        break;
      case SegmentMode::kAlphanumeric:
        segments.push_back(QrSegment::makeAlphanumeric(std::string(part).c_str()));
        break;
      case SegmentMode::kByte:
        segments.push_back(
            QrSegment::makeBytes(std::vector<std::uint8_t>(part.begin(), part.end())));
        break;
    }
  }
  return segments;
}

BilevelImage draw_picture(const QrSymbol& qr) {
  const int w = qr.size;
  BilevelImage image;
  image.size = kModulePixels * w + 2 * kBorderPixels;
  const auto s = static_cast<std::size_t>(image.size);
  image.pixels.assign(s * s, 0);
  for (int r = 0; r < w; ++r) {
    std::uint8_t* row =
        image.pixels.data() + (kBorderPixels + kModulePixels * r) * s + kBorderPixels;
    for (int c = 0; c < w; ++c) {
      if (qr.dark(c, r)) {
        for (int i = 0; i < kModulePixels; ++i) row[kModulePixels * c + i] = 1;
      }
    }
    // The other three pixel rows of a module row are the same.
    for (int i = 1; i < kModulePixels; ++i) {
      std::copy(row, row + kModulePixels * w, row + i * s);
    }
  }
  return image;
}

}  // namespace

std::optional<std::string> render_verification_qr(std::string_view url) {
  const std::optional<SegmentPlan> plan = plan_segments(url);
  if (!plan) return std::nullopt;
  std::optional<QrSymbol> qr;
  try {
    qr = encode_qr_symbol(to_qr_segments(url, *plan));
  } catch (const std::exception&) {  // the library refusing a segment text, bad_alloc
    return std::nullopt;
  }
  if (!qr) return std::nullopt;
  const std::optional<std::vector<std::uint8_t>> gif = encode_gif(draw_picture(*qr));
  if (!gif) return std::nullopt;
  return lpfr::base64_encode(*gif);
}

}  // namespace vesk
