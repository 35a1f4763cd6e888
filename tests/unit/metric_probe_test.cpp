/*
 * Runs the metric counters against a fake outside world, which gives set text for an exact
 * argument list and records the calls made. The plain functions for parsing, line counting and
 * agent counting get tables of input and result, while the coroutines are driven to their end by
 * run(). Command tests reset the fake, set the answers, run the counter, then compare both its
 * number and the recorded command lines. That second comparison catches a needless, missing or
 * misordered command that would still give the right count.
 */
#include "metric_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_outside.hpp"
#include "service_probe.hpp"
#include "test_support.hpp"

namespace kestrelane {
namespace {

namespace asio = boost::asio;

using testing_support::run;

// The two searches and the three shell lines, as the probe must pass them: each search pattern
// and each shell line is one argument.
const std::vector<std::string> kAgentSearch = {"pgrep", "-af",
                                               "codex|openclaw|opencode|gemini|hermes"};
// Holds the agent names plus one more, so an agent process is meant to count here too. The
// differing pattern makes this a separate argument list, which lets the fake answer the two
// searches independently.
const std::vector<std::string> kWorkerSearch = {
    "pgrep", "-af", "codex|openclaw|opencode|gemini|hermes|quillfern-core"};
// When the gateway is down, python gets no JSON and fails before it prints, so the output is empty
// rather than "0". Both must lead to the configuration, and the cases below try each.
const std::vector<std::string> kModelsLine = {
    "sh", "-lc",
    "curl -fsS --max-time 1 http://127.0.0.1:4000/v1/models 2>/dev/null | python3 -c 'import "
    "json,sys; print(len(json.load(sys.stdin).get(\"data\", [])))' 2>/dev/null"};
// The count comes from wc, so this line prints 0 even where no configuration file exists or none
// matches.
const std::vector<std::string> kConfigLine = {
    "sh", "-lc",
    "grep -R \"^[[:space:]]*- model_name:\" "
    "\"$HOME/.local/share/kestrelane/litellm-config.yaml\" /etc/litellm*.yaml 2>/dev/null | "
    "wc -l"};
// A missing directory only makes find complain on the discarded stderr; the files found in the
// other trees are still counted.
const std::vector<std::string> kSkillsLine = {
    "sh", "-lc",
    "find \"$HOME/.openclaw/workspace/skills\" \"$HOME/.codex/skills\" "
    "\"$HOME/.agents/skills\" -name SKILL.md 2>/dev/null | wc -l"};

// Every call so far must be a commandOutput call; gives their argument lists in order.
std::vector<std::vector<std::string>> commandLines() {
  std::vector<std::vector<std::string>> out;
  for (const OutsideCall& call : fakeOutside().calls()) {
    // A non-fatal check: a call of another kind is reported, yet its arguments still join the
    // list, so the caller's comparison runs as well.
    EXPECT_EQ(call.entry, "commandOutput") << "the counters read whole outputs";
    out.push_back(call.argv);
  }
  return out;
}

class MetricProbeTest : public ::testing::Test {
 protected:
  // The fake is shared between tests, so answers and recorded calls of an earlier one must go.
  // Tests that loop over cases reset it again for each case.
  void SetUp() override { fakeOutside().reset(); }
};

// Blanks around the number are dropped, and what remains must be one optional sign and decimal
// digits to the end, or the result is 0. Overflow also gives 0 instead of the nearest limit:
// 9223372036854775807 is kept, but one more yields 0.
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

// A line counts unless it is blank or contains "pgrep -af", which keeps searches from counting
// themselves. A final newline adds no line: "101 codex\n202 gemini\n" is 2.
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

TEST_F(MetricProbeTest, ProcessSearches) {
  struct Case {
    const char* what;
    std::string agents;  // what the runner gives for each search
    std::string workers;
    std::int64_t sessions, workerCount;
  };
  const Case cases[] = {
      {"listings",
       "101 codex exec --model o4\n"
       "202 /usr/bin/pgrep -af codex|openclaw|opencode|gemini|hermes\n"
       "\n"
       "303 openclaw-gateway --port 18789\n"
       "  \t\n"
       "404 hermes",
       "1 codex\n2 quillfern-core serve\r\n3 gemini\n4 sh -c sleep 1; pgrep -af anything\n"
       "5 pgrep -a opencode\n6 hermes",
       3, 5},
      // A search that finds nothing, fails or is missing gives empty text.
      {"nothing matches", "", "", 0, 0},
      {"only searches listed", "9 pgrep -af codex", "\n\n8 x pgrep -af y", 0, 0},
      {"the two searches are separate", "1 codex\n2 gemini", "3 quillfern-core", 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // commandLines() returns everything since the last reset, so without this the second case
    // would see four searches instead of two.
    fakeOutside().reset();
    fakeOutside().answer(kAgentSearch, c.agents);
    fakeOutside().answer(kWorkerSearch, c.workers);
    EXPECT_EQ(run(countProcesses(kAgentProcessNames)), c.sessions);
    EXPECT_EQ(run(countProcesses(kWorkerProcessNames)), c.workerCount);
    EXPECT_EQ(commandLines(), (std::vector<std::vector<std::string>>{kAgentSearch, kWorkerSearch}));
  }
}

TEST_F(MetricProbeTest, ModelsFromTheGatewayElseTheConfiguration) {
  struct Case {
    const char* what;
    const char* served;  // what the runner gives for the gateway line
    const char* configured;
    std::int64_t want;
    // Whether the configuration line must have been run; it must not be when the gateway gives a
    // positive count.
    bool configRead;
  };
  // Any served count that parses to 0 or less falls back. For example, "3 models" is not a whole
  // number, so it becomes 0, the configuration is read and its 5 is the result.
  const Case cases[] = {
      {"the gateway serves three", "3", "2", 3, false},
      {"the gateway serves one", "1", "", 1, false},
      {"none served: the configuration counts", "0", "2", 2, true},
      {"the gateway line failed", "", "2", 2, true},
      {"a negative count is not served", "-1", "4", 4, true},
      {"an unparsable count is 0", "3 models", "5", 5, true},
      {"the configuration's count stands, 0 too", "0", "0", 0, true},
      {"nothing anywhere", "", "", 0, true},
      {"an unparsable configuration count is 0", "", "x", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeOutside().reset();
    fakeOutside().answer(kModelsLine, c.served);
    fakeOutside().answer(kConfigLine, c.configured);
    EXPECT_EQ(run(countLiteLLMModels()), c.want);
    std::vector<std::vector<std::string>> lines = {kModelsLine};
    if (c.configRead) lines.push_back(kConfigLine);
    EXPECT_EQ(commandLines(), lines);
  }
}

// Unlike the models, skills have no second source: empty or unparsable output is simply 0, after
// one command.
TEST_F(MetricProbeTest, SkillsCountIsTheShellLinesNumber) {
  const std::pair<const char*, std::int64_t> cases[] = {{"5", 5}, {"0", 0}, {"", 0}, {"x", 0}};
  for (const auto& [output, want] : cases) {
    SCOPED_TRACE(output);
    fakeOutside().reset();
    fakeOutside().answer(kSkillsLine, output);
    EXPECT_EQ(run(countSkillDirs()), want);
    EXPECT_EQ(commandLines(), (std::vector<std::vector<std::string>>{kSkillsLine}));
  }
}

TEST_F(MetricProbeTest, ProbeRunsTheCommandsInOrder) {
  struct Case {
    const char* what;
    const char* served;
    std::vector<std::vector<std::string>> lines;
  };
  // The configuration line stands directly after the gateway line it replaces, so a gateway that
  // is down makes five commands instead of four. The connected agents add none, because they are
  // counted from the services passed in.
  const Case cases[] = {
      {"gateway answers", "4", {kAgentSearch, kModelsLine, kSkillsLine, kWorkerSearch}},
      {"gateway down", "", {kAgentSearch, kModelsLine, kConfigLine, kSkillsLine, kWorkerSearch}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeOutside().reset();
    fakeOutside().answer(kAgentSearch, "1 codex\n2 gemini");
    fakeOutside().answer(kModelsLine, c.served);
    fakeOutside().answer(kConfigLine, "2");
    fakeOutside().answer(kSkillsLine, "3");
    fakeOutside().answer(kWorkerSearch, "3 quillfern-core");
    SystemMetricProbe probe;
    const Metrics got = run(probe.Probe({{"Quillfern Bridge", "active", "", "", 0, ""}}));
    EXPECT_EQ(got.ActiveSessions, 2);
    EXPECT_EQ(got.ConnectedAgents, 1);
    // Tests the first character of the served text: "4" gives 4, while the empty string gives the
    // configuration's 2.
    EXPECT_EQ(got.ActiveModels, *c.served ? 4 : 2);
    EXPECT_EQ(got.SkillsAvailable, 3);
    EXPECT_EQ(got.Workers, 1);
    EXPECT_EQ(commandLines(), c.lines);
  }
}

TEST_F(MetricProbeTest, ConnectedAgentsOfTheProbedServices) {
  // The service probe's list of the fixed table feeds the counter: only the bridge and the agent
  // gateway can count, and only in state exactly "active".
  struct Case {
    const char* what;
    std::vector<std::pair<std::vector<std::string>, std::string>> answers;
    std::vector<std::int64_t> openPorts;
    std::int64_t want;
  };
  // The third case has port 18789 open as well, yet "Active" and "activating" must still leave the
  // count at 0. In the last case, active units and open ports of other services add nothing.
  const Case cases[] = {
      {"bridge and gateway active",
       {{{"systemctl", "is-active", "kestrelane-bridge.service"}, "active"},
        {{"systemctl", "--user", "is-active", "openclaw-gateway.service"}, "active"}},
       {},
       2},
      {"bridge up by its port alone", {}, {8787}, 1},
      {"states other than exactly active",
       {{{"systemctl", "is-active", "kestrelane-bridge.service"}, "Active"},
        {{"systemctl", "is-active", "kestrelane-openclaw.service"}, "activating"}},
       {18789},
       0},
      {"only the other services active",
       {{{"systemctl", "is-active", "kestrelane-console.service"}, "active"},
        {{"systemctl", "is-active", "litellm-proxy.service"}, "active"},
        {{"systemctl", "is-active", "vault.service"}, "active"}},
       {17000, 8200, 7681},
       0},
  };
  // One probe object serves all cases, so the expected counts also require Probe() to look afresh
  // after each reset: the first case gives 2, the next 1.
  const auto services = NewServiceProbe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeOutside().reset();
    for (const auto& [argv, result] : c.answers) fakeOutside().answer(argv, result);
    for (const std::int64_t port : c.openPorts) fakeOutside().openPort("127.0.0.1", port);
    EXPECT_EQ(countConnectedAgents(run(services->Probe())), c.want);
  }
}

}  // namespace
}  // namespace kestrelane
