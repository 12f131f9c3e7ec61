// Drawing the verification QR image of a typical receipt URL (about 500
// characters): goal under 2 ms per receipt.
#include <benchmark/benchmark.h>

#include <qrcodegen/qrcodegen.hpp>
#include <random>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "qr/gif_image.h"
#include "qr/qr_mask.h"
#include "qr/verification_qr.h"

namespace {

std::string receipt_url() {
  std::mt19937 rng(2024);
  std::string payload(360, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  std::string url = "https://suf.purs.gov.rs/v/?vl=";
  for (char c : lpfr::base64_encode(payload)) {
    url += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  return url.substr(0, 500);
}

void BM_RenderVerificationQr(benchmark::State& state) {
  const std::string url = receipt_url();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::render_verification_qr(url));
  }
  state.SetLabel(std::to_string(url.size()) + " characters");
}
BENCHMARK(BM_RenderVerificationQr)->Unit(benchmark::kMicrosecond);

// The two large shares of the above: the symbol with the mask chosen by
// penalty, and the GIF file of its picture.
void BM_SymbolWithPenaltyMask(benchmark::State& state) {
  const std::string url = receipt_url();
  const std::vector<qrcodegen::QrSegment> segs = {
      qrcodegen::QrSegment::makeBytes({url.begin(), url.end()})};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::encode_qr_symbol(segs));
  }
}
BENCHMARK(BM_SymbolWithPenaltyMask)->Unit(benchmark::kMicrosecond);

// For comparison: the QR library choosing the same mask by itself, and the
// library's encoding with a fixed mask (the floor of the above).
void BM_SymbolWithLibraryMaskChoice(benchmark::State& state) {
  const std::string url = receipt_url();
  const std::vector<qrcodegen::QrSegment> segs = {
      qrcodegen::QrSegment::makeBytes({url.begin(), url.end()})};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::LOW, 1, 40, -1, false));
  }
}
BENCHMARK(BM_SymbolWithLibraryMaskChoice)->Unit(benchmark::kMicrosecond);

void BM_SymbolWithFixedMask(benchmark::State& state) {
  const std::string url = receipt_url();
  const std::vector<qrcodegen::QrSegment> segs = {
      qrcodegen::QrSegment::makeBytes({url.begin(), url.end()})};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::LOW, 1, 40, 0, false));
  }
}
BENCHMARK(BM_SymbolWithFixedMask)->Unit(benchmark::kMicrosecond);

void BM_EncodeGif(benchmark::State& state) {
  const std::string url = receipt_url();
  const qrcodegen::QrCode qr =
      qrcodegen::QrCode::encodeSegments({qrcodegen::QrSegment::makeBytes({url.begin(), url.end()})},
                                        qrcodegen::QrCode::Ecc::LOW, 1, 40, -1, false);
  const int w = qr.getSize();
  vesk::BilevelImage image{4 * (w + 8), {}};
  image.pixels.assign(std::size_t(image.size) * image.size, 0);
  for (int y = 0; y < 4 * w; ++y) {
    for (int x = 0; x < 4 * w; ++x) {
      image.pixels[std::size_t(y + 16) * image.size + x + 16] = qr.getModule(x / 4, y / 4) ? 1 : 0;
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::encode_gif(image));
  }
  state.SetLabel(std::to_string(image.size) + " x " + std::to_string(image.size) + " pixels");
}
BENCHMARK(BM_EncodeGif)->Unit(benchmark::kMicrosecond);

// The same file written straight from the modules, as the receipts have it.
void BM_EncodeGifFromModules(benchmark::State& state) {
  const std::string url = receipt_url();
  const std::optional<vesk::QrSymbol> qr =
      vesk::encode_qr_symbol({qrcodegen::QrSegment::makeBytes({url.begin(), url.end()})});
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::encode_gif(vesk::CellPicture{qr->size, 4, 16, qr->modules}));
  }
}
BENCHMARK(BM_EncodeGifFromModules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
