// An invariant of a fuzz target: when it fails the input is a finding, so
// the process aborts and libFuzzer keeps the input as a crash file.
#ifndef VESK_FUZZ_CHECK_H_
#define VESK_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                         \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

#endif  // VESK_FUZZ_CHECK_H_
