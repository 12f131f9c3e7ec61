// Writes a replicated journal and its fence book for the benchmark scripts
// (bench_journal.h):
//   build/ci/bench/make_journal DIR RECORDS [--omit-qr]
// Prints the two files' sizes. Files already holding them are kept.
#include <cstdio>
#include <string>

#include "bench_journal.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: make_journal DIR RECORDS [--omit-qr]\n", stderr);
    return 2;
  }
  const bool omit_qr = argc > 3 && std::string(argv[3]) == "--omit-qr";
  const auto size = vesk::bench::ensure_journal(argv[1], std::stoll(argv[2]), omit_qr);
  const auto fences = vesk::bench::ensure_fence_book(argv[1], std::stoll(argv[2]));
  std::printf("%ju %ju\n", size, fences);
  return 0;
}
