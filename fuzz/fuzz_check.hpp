// How a fuzz target fails an invariant: it names the invariant on standard error and traps, so
// that libFuzzer reports a crash and keeps the input.
#pragma once

#include <cstdio>

namespace kestrelane::fuzz {

inline void check(bool holds, const char* invariant) {
  if (holds) return;
  std::fprintf(stderr, "invariant failed: %s\n", invariant);
  __builtin_trap();
}

}  // namespace kestrelane::fuzz
