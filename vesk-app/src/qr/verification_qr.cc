#include "qr/verification_qr.h"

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
  const std::optional<std::vector<std::uint8_t>> gif =
      encode_gif(CellPicture{qr->size, kModulePixels, kBorderPixels, qr->modules});
  if (!gif) return std::nullopt;
  return lpfr::base64_encode(*gif);
}

}  // namespace vesk
