#pragma once
// A property the fuzzed code promises; a broken one aborts so libFuzzer keeps
// the input, exactly as it does for a sanitizer report.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "FUZZ_CHECK failed at %s:%d: %s (%s)\n", __FILE__,    \
                   __LINE__, what, #cond);                                       \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
