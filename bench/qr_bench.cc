// Drawing the verification QR image of a typical receipt URL (about 500
// characters): goal under 2 ms per receipt.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "lib/base64.h"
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

}  // namespace

BENCHMARK_MAIN();
