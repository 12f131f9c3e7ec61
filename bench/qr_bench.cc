// Drawing the verification QR image of a typical receipt URL (500
// characters): goal at most 0.5 ms per receipt. The program's own receipts
// carry a longer one (about 850 characters with a 2048-bit card key), timed
// too. The first benchmark states
// its time beside the QR library's own encoding with a fixed mask, measured
// in the same run: the floor of any symbol built with that library (ours is
// built without it).
#include <benchmark/benchmark.h>
#include <gif_lib.h>

#include <algorithm>
#include <chrono>
#include <qrcodegen/qrcodegen.hpp>
#include <random>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "qr/gif_image.h"
#include "qr/qr_symbol.h"
#include "qr/verification_qr.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string receipt_url(unsigned seed = 2024, std::size_t length = 500) {
  std::mt19937 rng(seed);
  std::string payload(length, '\0');
  for (char& c : payload) c = static_cast<char>(rng());
  std::string url = "https://suf.purs.gov.rs/v/?vl=";
  for (char c : lpfr::base64_encode(payload)) {
    url += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
  }
  return url.substr(0, length);
}

std::vector<qrcodegen::QrSegment> byte_segments(const std::string& url) {
  return {qrcodegen::QrSegment::makeBytes({url.begin(), url.end()})};
}

// Microseconds per call of the library's fixed-mask encoding of the URLs in
// turn, best of a few rounds.
double fixed_mask_encode_us(const std::vector<std::string>& urls) {
  std::vector<std::vector<qrcodegen::QrSegment>> segs;
  for (const std::string& url : urls) segs.push_back(byte_segments(url));
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < 64; ++i) {
      benchmark::DoNotOptimize(qrcodegen::QrCode::encodeSegments(
          segs[i % segs.size()], qrcodegen::QrCode::Ecc::LOW, 1, 40, 0, false));
    }
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 64);
  }
  return best;
}

void render_urls(benchmark::State& state, const std::vector<std::string>& urls) {
  const double floor_us = fixed_mask_encode_us(urls);
  std::size_t i = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::render_verification_qr(urls[i++ % urls.size()]));
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["fixed_mask_encode_us"] = floor_us;
  state.counters["x_fixed_mask_encode"] = us / floor_us;
  // The picture's share of the journal line and the reply.
  state.counters["base64_bytes"] = static_cast<double>(vesk::render_verification_qr(urls[0]).value_or("").size());
  state.SetLabel(std::to_string(urls[0].size()) + " characters");
}

void BM_RenderVerificationQr(benchmark::State& state) {
  render_urls(state, {receipt_url(2024, static_cast<std::size_t>(state.range(0)))});
}
BENCHMARK(BM_RenderVerificationQr)->Arg(500)->Arg(850)->Unit(benchmark::kMicrosecond);

// Sixteen receipts in turn: the same picture again and again lets the
// processor learn the compressor's branches, which a till never sees.
void BM_RenderVerificationQrOfSixteenReceipts(benchmark::State& state) {
  std::vector<std::string> urls;
  for (unsigned seed = 1; seed <= 16; ++seed) urls.push_back(receipt_url(seed));
  render_urls(state, urls);
}
BENCHMARK(BM_RenderVerificationQrOfSixteenReceipts)->Unit(benchmark::kMicrosecond);

// The two large shares of the above: the symbol with the mask chosen by
// penalty, and the GIF file of its picture.
void BM_SymbolWithPenaltyMask(benchmark::State& state) {
  const std::vector<qrcodegen::QrSegment> segs = byte_segments(receipt_url());
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::encode_qr_symbol(segs));
  }
}
BENCHMARK(BM_SymbolWithPenaltyMask)->Unit(benchmark::kMicrosecond);

// For comparison: the QR library choosing the same mask by itself, and the
// library's encoding with a fixed mask.
void BM_SymbolWithLibraryMaskChoice(benchmark::State& state) {
  const std::vector<qrcodegen::QrSegment> segs = byte_segments(receipt_url());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::LOW, 1, 40, -1, false));
  }
}
BENCHMARK(BM_SymbolWithLibraryMaskChoice)->Unit(benchmark::kMicrosecond);

void BM_SymbolWithFixedMask(benchmark::State& state) {
  const std::vector<qrcodegen::QrSegment> segs = byte_segments(receipt_url());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        qrcodegen::QrCode::encodeSegments(segs, qrcodegen::QrCode::Ecc::LOW, 1, 40, 0, false));
  }
}
BENCHMARK(BM_SymbolWithFixedMask)->Unit(benchmark::kMicrosecond);

// The receipt's picture: 4 x 4 pixels a module inside a 16-pixel border.
vesk::BilevelImage receipt_picture(const vesk::QrSymbol& qr) {
  const int w = qr.size;
  vesk::BilevelImage image{4 * (w + 8), {}};
  image.pixels.assign(std::size_t(image.size) * image.size, 0);
  for (int y = 0; y < 4 * w; ++y) {
    for (int x = 0; x < 4 * w; ++x) {
      image.pixels[std::size_t(y + 16) * image.size + x + 16] = qr.dark(x / 4, y / 4) ? 1 : 0;
    }
  }
  return image;
}

void BM_EncodeGif(benchmark::State& state) {
  const vesk::BilevelImage image =
      receipt_picture(*vesk::encode_qr_symbol(byte_segments(receipt_url())));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::encode_gif(image));
  }
  state.SetLabel(std::to_string(image.size) + " x " + std::to_string(image.size) + " pixels");
}
BENCHMARK(BM_EncodeGif)->Unit(benchmark::kMicrosecond);

// The same file written straight from the modules, as the receipts have it.
void BM_EncodeGifFromModules(benchmark::State& state) {
  const std::optional<vesk::QrSymbol> qr = vesk::encode_qr_symbol(byte_segments(receipt_url()));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vesk::encode_gif(vesk::CellPicture{qr->size, 4, 16, qr->modules}));
  }
}
BENCHMARK(BM_EncodeGifFromModules)->Unit(benchmark::kMicrosecond);

// For comparison: the same bytes written by the GIF library.
int append_to_vector(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  return length;
}

void BM_EncodeGifWithGiflib(benchmark::State& state) {
  const vesk::BilevelImage image =
      receipt_picture(*vesk::encode_qr_symbol(byte_segments(receipt_url())));
  const int s = image.size;
  const GifColorType colours[2] = {{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
  const GifByteType control[4] = {0x04, 0x00, 0x00, 0x00};
  std::vector<GifPixelType> row(static_cast<std::size_t>(s));
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, append_to_vector, &error);
    EGifSetGifVersion(gif, true);
    ColorMapObject* map = GifMakeMapObject(2, colours);
    EGifPutScreenDesc(gif, s, s, 1, 0, map);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, control);
    EGifPutImageDesc(gif, 0, 0, s, s, false, nullptr);
    for (int y = 0; y < s; ++y) {
      std::copy_n(image.pixels.begin() + std::ptrdiff_t(y) * s, s, row.begin());
      EGifPutLine(gif, row.data(), s);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeGifWithGiflib)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
