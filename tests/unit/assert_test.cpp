#include "assert.hpp"

#include <gtest/gtest.h>

namespace kestrelane {
namespace {

TEST(AssertDeathTest, NamesTheConditionTheReasonAndThePlace) {
  // Forked, not re-executed: under an emulator the test program cannot exec itself.
  GTEST_FLAG_SET(death_test_style, "fast");
  const int depth = 5;
  EXPECT_DEATH(KESTRELANE_ASSERT(depth < 4, "records nest at most four levels"),
               R"(^assertion failed: depth < 4 \(records nest at most four levels\) at )"
               R"(assert_test\.cpp:[0-9]+)");
  KESTRELANE_ASSERT(depth > 4, "a condition that holds goes on");
}

}  // namespace
}  // namespace kestrelane
