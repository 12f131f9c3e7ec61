// Signing with the simulator and a RequestId on the real disk, against the
// floor of two flushed appends (goal: ratio <= 1.3), and with journals of
// 0, 10,000 and 100,000 realistic records (receipt text and QR image each).
//
// Run from the worktree: the data lives in build/bench-sign (never tmpfs).
//   ./build/release/bench/sign_bench --benchmark_min_time=2s
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lpfr/journal.h"
#include "lpfr/sign_invoice.h"
#include "lpfr/sign_test_util.h"
#include "lpfr/simulator.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const std::string& name) {
  const char* root = std::getenv("VESK_BENCH_DIR");
  fs::path dir = fs::path(root != nullptr ? root : "build/bench-sign") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return fs::absolute(dir);
}

lpfr::InvoiceRequest sale(int items) {
  lpfr::InvoiceRequest r;
  r.cashier = "Марија Петровић";
  std::int64_t total = 0;
  for (int i = 0; i < items; ++i) {
    lpfr::InvoiceItem item;
    item.name = "Артикал број " + std::to_string(i);
    item.quantity = 1 + i % 3;
    item.labels = {i % 2 ? "Ђ" : "Е"};
    item.unitPrice = 1234500 + 100 * i;
    item.totalAmount = item.unitPrice * static_cast<std::int64_t>(item.quantity);
    total += item.totalAmount;
    r.items.push_back(item);
  }
  r.payment = {{total, lpfr::PaymentType::Cash}};
  return r;
}

void truncate_to(const fs::path& path, std::uintmax_t size) {
  std::error_code ec;
  if (fs::exists(path, ec)) fs::resize_file(path, size, ec);
}

// Two write+fsync appends on the same disk, files kept open: the floor.
void BM_TwoFlushedAppends(benchmark::State& state) {
  const fs::path dir = bench_dir("appends");
  const int a = ::open((dir / "a").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const int b = ::open((dir / "b").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const std::string mark(40, 'm');
  const std::string line(6000, 'j');
  for (auto _ : state) {
    if (::write(a, mark.data(), mark.size()) < 0 || ::fsync(a) != 0) state.SkipWithError("append a");
    if (::write(b, line.data(), line.size()) < 0 || ::fsync(b) != 0) state.SkipWithError("append b");
    state.PauseTiming();
    if (::ftruncate(a, 0) != 0 || ::ftruncate(b, 0) != 0) state.SkipWithError("truncate");
    state.ResumeTiming();
  }
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_TwoFlushedAppends)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One realistic journal line (with QR image and receipt text) per record.
std::uintmax_t fill_journal(const fs::path& dir, int records) {
  if (records == 0) return 0;
  vesk::testing::FakeElement element;  // gives a verification URL, so a QR image
  element.groups = vesk::Simulator(dir).tax_rates();
  const fs::path scratch = dir / "scratch";
  vesk::InvoiceJournal scratch_journal(scratch);
  vesk::FenceBook scratch_fences(scratch);
  auto sample = vesk::sign_invoice(element, scratch_journal, scratch_fences, std::string("sample"), sale(8), {});
  if (!sample) std::abort();
  fs::remove_all(scratch);
  std::ofstream out(dir / "invoices.jsonl", std::ios::binary);
  for (int i = 0; i < records; ++i) {
    lpfr::InvoiceResult r = *sample;
    r.totalCounter = static_cast<std::uint32_t>(i + 1);
    r.invoiceNumber = "AAAA0000-AAAA0000-" + std::to_string(i + 1);
    out << vesk::journal_line("past-" + std::to_string(i), r) << '\n';
  }
  out.close();
  return fs::file_size(dir / "invoices.jsonl");
}

void BM_SignWithRequestId(benchmark::State& state) {
  const int records = static_cast<int>(state.range(0));
  const fs::path dir = bench_dir("sign-" + std::to_string(records));
  const std::uintmax_t base = fill_journal(dir, records);
  vesk::Simulator sim(dir);
  sim.verify_pin(std::string(vesk::kSimulatorPin));
  const lpfr::InvoiceRequest request = sale(8);
  vesk::InvoiceJournal journal(dir);
  vesk::FenceBook fences(dir);
  std::int64_t n = 0;
  for (auto _ : state) {
    auto result = vesk::sign_invoice(sim, journal, fences, "bench-" + std::to_string(n++), request, {});
    if (!result) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(result);
    state.PauseTiming();  // keep the journal at its starting size
    truncate_to(dir / "invoices.jsonl", base);
    truncate_to(dir / "fenced.txt", 0);
    state.ResumeTiming();
  }
  state.counters["journal_MB"] = static_cast<double>(base) / 1e6;
}
BENCHMARK(BM_SignWithRequestId)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignWithRequestId)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_SignWithRequestId)->Arg(100000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
