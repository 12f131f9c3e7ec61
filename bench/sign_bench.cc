// Signing with the simulator and a RequestId on the real disk, against the
// floor of two flushed appends (measured between the signings), with journals of 0, 10,000, 100,000 and
// 1,000,000 realistic records (receipt text and QR image each) and a fence
// book with the sign mark of each (see bench_journal.h). Goal: the signing at every size within 1.5x of the
// empty journal's, and the index a few tens of bytes per record beyond the
// ids. The journal is indexed before the timed loop (as the program does
// before its port answers); that build's time is given as index_build_s.
//
// Run from the worktree: the data lives in build/bench-sign (never tmpfs),
// and the journals are kept there for the next run (delete when done).
//   ./build/ci/bench/sign_bench --benchmark_min_time=2
// VESK_BENCH_OMIT_QR=1 uses receipts without the QR image (a 1M journal of
// ~7 GB instead of ~18 GB); VESK_BENCH_DROP_CACHES=1 drops the page cache
// before each index build (needs root).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/api_handlers.h"
#include "bench_journal.h"
#include "lpfr/service_state.h"

namespace {

namespace fs = std::filesystem;
using vesk::bench::sale;

fs::path bench_root() {
  const char* root = std::getenv("VESK_BENCH_DIR");
  return fs::absolute(fs::path(root != nullptr ? root : "build/bench-sign"));
}

fs::path fresh_dir(const std::string& name) {
  fs::path dir = bench_root() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string(v) == "1";
}

void drop_page_cache() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// Two write+fsync appends on the same disk, files kept open: the floor.
void BM_TwoFlushedAppends(benchmark::State& state) {
  const fs::path dir = fresh_dir("appends");
  const int a = ::open((dir / "a").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const int b = ::open((dir / "b").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const std::string mark(40, 'm');
  const std::string line(18000, 'j');
  for (auto _ : state) {
    if (::write(a, mark.data(), mark.size()) < 0 || ::fsync(a) != 0) state.SkipWithError("append a");
    if (::write(b, line.data(), line.size()) < 0 || ::fsync(b) != 0) state.SkipWithError("append b");
  }
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_TwoFlushedAppends)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SignWithRequestId(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  const bool omit_qr = env_set("VESK_BENCH_OMIT_QR");
  const fs::path dir = bench_root() / ("journal-" + std::to_string(records) + (omit_qr ? "-omit-qr" : ""));
  const std::uintmax_t base = vesk::bench::ensure_journal(dir, records, omit_qr);
  const std::uintmax_t fence_base = vesk::bench::ensure_fence_book(dir, records);
  fs::remove(dir / "simulator.json");
  vesk::Simulator sim(dir);
  sim.verify_pin(std::string(vesk::kSimulatorPin));
  const lpfr::InvoiceRequest request = sale(8, omit_qr);

  if (env_set("VESK_BENCH_DROP_CACHES")) drop_page_cache();
  vesk::InvoiceJournal journal(dir);
  vesk::FenceBook fences(dir);
  const auto start = std::chrono::steady_clock::now();
  if (!journal.load() || !fences.load()) state.SkipWithError("index");
  const double build_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t index_bytes = journal.index_bytes();
  const std::size_t fence_index_bytes = fences.index_bytes();

  // Between two signings, outside the timing, the floor on the same disk at
  // the same moment: the shared disk's flush time varies by the minute.
  const int floor_a = ::open((dir / "floor-a").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const int floor_b = ::open((dir / "floor-b").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  const std::string mark(40, 'm');
  const std::string line(static_cast<std::size_t>(std::max<std::uintmax_t>(base / std::max<std::int64_t>(records, 1), 16000)), 'j');
  double floor_s = 0;
  // The journal grows by the timed signings (a few hundred lines): cutting
  // it back inside the loop would change its stamp and rebuild the index.
  std::int64_t n = 0;
  for (auto _ : state) {
    auto result = vesk::sign_invoice(sim, journal, fences, "bench-" + std::to_string(n++), request, {});
    if (!result) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    const auto floor_start = std::chrono::steady_clock::now();
    if (::write(floor_a, mark.data(), mark.size()) < 0 || ::fsync(floor_a) != 0 ||
        ::write(floor_b, line.data(), line.size()) < 0 || ::fsync(floor_b) != 0) {
      state.SkipWithError("floor");
    }
    floor_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - floor_start).count();
    state.ResumeTiming();
  }
  ::close(floor_a);
  ::close(floor_b);
  fs::remove(dir / "floor-a");
  fs::remove(dir / "floor-b");
  state.counters["floor_us"] = floor_s * 1e6 / static_cast<double>(state.iterations());
  fs::resize_file(dir / "invoices.jsonl", base);
  fs::resize_file(dir / "fenced.txt", fence_base);
  state.counters["journal_MB"] = static_cast<double>(base) / 1e6;
  state.counters["index_build_s"] = build_s;
  const double per = records == 0 ? 0.0 : 1.0 / static_cast<double>(records);
  state.counters["index_B_per_record"] = static_cast<double>(index_bytes) * per;
  state.counters["fence_index_B_per_id"] = static_cast<double>(fence_index_bytes) * per;
}
BENCHMARK(BM_SignWithRequestId)->Arg(0)->Arg(10000)->Arg(100000)->Arg(1000000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The status reply, in-process with the simulator: lastInvoiceNumber comes
// from the index. Goal: within 1.5x of the empty journal's.
void BM_StatusReply(benchmark::State& state) {
  const std::int64_t records = state.range(0);
  const bool omit_qr = env_set("VESK_BENCH_OMIT_QR");
  const fs::path dir = bench_root() / ("journal-" + std::to_string(records) + (omit_qr ? "-omit-qr" : ""));
  vesk::bench::ensure_journal(dir, records, omit_qr);
  vesk::bench::ensure_fence_book(dir, records);
  vesk::ServiceState service(dir, vesk::LockedState{vesk::Config{}, "", std::make_unique<vesk::Simulator>(dir)});
  auto locked = service.lock();
  if (!locked->journal.load() || !locked->fences.load()) state.SkipWithError("index");
  vesk::ApiRequest request;
  request.method = "GET";
  request.path = "/api/v3/status";
  const std::string expected = records == 0 ? "null" : "\"AAAA0000-AAAA0000-" + std::to_string(records) + "\"";
  for (auto _ : state) {
    vesk::ApiReply reply = vesk::handle_api_v3(*locked, dir, {}, request, request.path);
    if (reply.status != 200 || reply.body.find("\"lastInvoiceNumber\":" + expected) == std::string::npos) {
      state.SkipWithError("status");
    }
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_StatusReply)->Arg(0)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
