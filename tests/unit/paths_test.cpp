#include "paths.hpp"

#include <gtest/gtest.h>

namespace kestrelane {
namespace {

TEST(CleanRequestPathTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"health", "/health"},    // a leading slash is supplied
      {"//health", "/health"},  // runs of slashes collapse
      {"/a//b///c", "/a/b/c"},
      {"/auth/../health", "/health"},  // ".." removes the element before it
      {"/./health", "/health"},
      {"/health/.", "/health"},
      {"/health/", "/health/"},  // a trailing slash remains
      {"/a/b/../", "/a/"},
      {"/..", "/"},  // nothing above the root
      {"/../../x", "/x"},
      {"/a/..", "/"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are not dots
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanRequestPath(in), out) << in;
}

TEST(JoinPathTest, JoinsAndCleans) {
  EXPECT_EQ(joinPath({"/home/u", ".config", "kestrelane", "auth-token"}),
            "/home/u/.config/kestrelane/auth-token");
  EXPECT_EQ(joinPath({"/home/u/", ".orvellane_auth_token"}), "/home/u/.orvellane_auth_token");
  EXPECT_EQ(joinPath({"/home//u/./x/..", "f"}), "/home/u/f");
  EXPECT_EQ(joinPath({"rel/../..", "f"}), "../f");
}

}  // namespace
}  // namespace kestrelane
