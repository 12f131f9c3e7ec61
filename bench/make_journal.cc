// Writes a replicated journal for the benchmark scripts (bench_journal.h):
//   build/ci/bench/make_journal DIR RECORDS [--omit-qr]
// Prints the file's size. A file already holding them is kept.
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
  std::printf("%ju\n", size);
  return 0;
}
