#include "metric_probe.hpp"

#include <gtest/gtest.h>

namespace kestrelane {
namespace {

TEST(ParseIntOrZeroTest, Table) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {" 7 ", 7},
      {"      12\n", 12},  // wc -l pads its count
      {"+5", 5},
      {"-2", -2},
      {"007", 7},
      {"", 0},
      {"7 apples", 0},
      {"7 8", 0},
      {"abc", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {"--1", 0},
      {"1.5", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(parseIntOrZero(in), out) << in;
}

TEST(CountProcessLinesTest, Table) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {"", 0},
      {"101 codex --serve", 1},
      {"101 codex\n202 sh -c pgrep -af codex|openclaw", 1},  // a concurrent search
      {"101 codex\n\n   \n202 hermes", 2},                   // blank lines are skipped
      {"101 codex\n202 gemini\n", 2},
      {"101 pgrep -a codex", 1},  // only the text "pgrep -af" is filtered
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(countProcessLines(in), out) << in;
}

TEST(CountConnectedAgentsTest, StateMustBeExactlyActive) {
  const std::vector<Service> services = {
      {"Quillfern Bridge", "active", "", "", 0, ""},   // counts
      {"OpenClaw Gateway", "active", "", "", 0, ""},   // counts: lower-cased name holds openclaw
      {"Quillfern Bridge", "Active", "", "", 0, ""},   // wrong case
      {"Quillfern Bridge", "active ", "", "", 0, ""},  // trailing blank
      {"Vault", "active", "", "", 0, ""},              // not an agent service
  };
  EXPECT_EQ(countConnectedAgents(services), 2);
}

}  // namespace
}  // namespace kestrelane
