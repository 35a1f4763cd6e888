// States that cannot happen, asserted in every build: a broken one is a bug of this program, and
// going on would write broken text or memory. The process stops at once, after a line on
// standard error that names the condition, the reason and the place, so that a crash report
// says what broke rather than only that something did.
#pragma once

namespace kestrelane {

// Writes "assertion failed: CONDITION (WHY) at FILE:LINE" to standard error and aborts.
[[noreturn]] void assertionFailed(const char* condition, const char* why, const char* file,
                                  int line);

}  // namespace kestrelane

// Stops the process, naming `condition` and `why`, when `condition` is false.
#define KESTRELANE_ASSERT(condition, why)                                 \
  do {                                                                    \
    if (!(condition)) [[unlikely]]                                        \
      ::kestrelane::assertionFailed(#condition, why, __FILE__, __LINE__); \
  } while (false)
