/*
 * Checks how a service's state is worked out from systemctl answers and a check of a local port,
 * and in which order those questions are asked. The tests first script the shared fake from
 * fakeOutside() with answers and open ports, then run the probe coroutine to its result. They
 * compare that result and afterwards the calls the fake recorded, so one query too many fails just
 * like a wrong state. Because answers and recorded calls live in that one fake, it has to be reset
 * before each scenario, scripted next, and read last.
 */
#include "service_probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_outside.hpp"
#include "test_support.hpp"

namespace kestrelane {
namespace {

namespace asio = boost::asio;

using testing_support::run;

// Splits at whitespace, so runs of blanks make no empty words and an empty text gives an empty
// list. "--user is-active a.service" becomes three words.
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // The extraction is itself the loop condition: it turns false at the end of the text, before an
  // empty word could be pushed.
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// A systemctl answer: its arguments joined by blanks (unit names hold none), and what the runner
// gives for them.
struct Answer {
  // Written without the leading "systemctl", which answerSystemctl puts in front. For the user
  // level, "--user" comes before the query word, the same order in which silentCalls spells it.
  const char* args;
  const char* result;
};

// Turns each row into the full argument list the fake is keyed by: "is-active a.service" is
// registered as systemctl, is-active, a.service. Queries not listed get no answer, which is how
// the tables model a silent unit.
void answerSystemctl(const std::vector<Answer>& answers) {
  for (const Answer& a : answers) {
    std::vector<std::string> argv = words(a.args);
    argv.insert(argv.begin(), "systemctl");
    fakeOutside().answer(std::move(argv), a.result);
  }
}

// The calls so far, each as one text: "systemctl ARGS" for a query, which must go through
// commandState, and "port HOST PORT" for a port check.
std::vector<std::string> outsideCalls() {
  std::vector<std::string> out;
  for (const OutsideCall& call : fakeOutside().calls()) {
    // Port checks and systemctl queries go into one list, so the tests can also pin that an
    // entry's port check follows its unit queries.
    if (call.entry == "isPortOpen") {
      out.push_back("port " + call.argv.at(0) + " " + call.argv.at(1));
      continue;
    }
    // A non-fatal check: the call is still added to the list, so the later comparison shows the
    // complete sequence. A fatal ASSERT would not compile here, since it returns without a value.
    EXPECT_EQ(call.entry, "commandState") << "a systemctl query must ask for a state word";
    std::string text;
    // The blank goes in front of each argument but the first, so the text has none at either end
    // and compares equal to the literals in the tables.
    for (const std::string& arg : call.argv) text += (text.empty() ? "" : " ") + arg;
    out.push_back(text);
  }
  return out;
}

// The four queries of a unit name that never answers, in the order of the two passes.
std::vector<std::string> silentCalls(const std::vector<std::string>& units) {
  std::vector<std::string> out;
  // The query word is the outer loop, so is-active is asked for all units before the first
  // is-enabled. For a and b that makes eight calls, with "is-active b" third and "is-enabled a"
  // fifth; swapping the loops would describe a different search order.
  for (const char* query : {"is-active", "is-enabled"}) {
    for (const std::string& unit : units) {
      out.push_back("systemctl " + std::string(query) + " " + unit);
      out.push_back("systemctl --user " + std::string(query) + " " + unit);
    }
  }
  return out;
}

class ServiceProbeTest : public ::testing::Test {
 protected:
  // Runs once per test, not once per table row, which is why the loops over cases reset the fake
  // again themselves.
  void SetUp() override { fakeOutside().reset(); }
};

// Pins the search order: is-active over all units, then is-enabled over all units, system level
// before user level each time, stopping at the first text that is neither missing nor exactly
// "unknown". If a.service is only enabled and b.service is active at user level, b.service wins at
// the fourth query and is-enabled is not asked at all.
TEST_F(ServiceProbeTest, FirstSystemdUnitDecisionTable) {
  const std::vector<std::string> two = {"a.service", "b.service"};
  struct Case {
    const char* what;
    std::vector<std::string> units;
    std::vector<Answer> answers;
    // An empty state next to a unit name means the unit was found through is-enabled, whose text
    // is dropped. Both fields empty mean that no unit was found.
    SystemdUnit want;
    std::vector<std::string> calls;  // the queries, without the leading "systemctl "
  };
  const Case cases[] = {
      {"no units: nothing runs", {}, {}, {"", ""}, {}},
      {"first unit active at system level: one query",
       two,
       {{"is-active a.service", "active"}},
       {"a.service", "active"},
       {"is-active a.service"}},
      {"user level comes right after system level",
       two,
       {{"--user is-active a.service", "active"}},
       {"a.service", "active"},
       {"is-active a.service", "--user is-active a.service"}},
      {"a later unit at user level",
       two,
       {{"--user is-active b.service", "active"}},
       {"b.service", "active"},
       {"is-active a.service", "--user is-active a.service", "is-active b.service",
        "--user is-active b.service"}},
      {"the state text is taken as answered",
       two,
       {{"is-active a.service", "activating"}},
       {"a.service", "activating"},
       {"is-active a.service"}},
      {"system level wins over user level of the same unit",
       two,
       {{"is-active a.service", "reloading"}, {"--user is-active a.service", "active"}},
       {"a.service", "reloading"},
       {"is-active a.service"}},
      {"found by is-enabled: the unit without a state",
       two,
       {{"is-enabled a.service", "enabled"}},
       {"a.service", ""},
       {"is-active a.service", "--user is-active a.service", "is-active b.service",
        "--user is-active b.service", "is-enabled a.service"}},
      {"any is-enabled text counts, and none is kept",
       two,
       {{"--user is-enabled b.service", "disabled"}},
       {"b.service", ""},
       {"is-active a.service", "--user is-active a.service", "is-active b.service",
        "--user is-active b.service", "is-enabled a.service", "--user is-enabled a.service",
        "is-enabled b.service", "--user is-enabled b.service"}},
      {"a later unit's is-active beats an earlier unit's is-enabled",
       two,
       {{"is-enabled a.service", "enabled"}, {"--user is-active b.service", "active"}},
       {"b.service", "active"},
       {"is-active a.service", "--user is-active a.service", "is-active b.service",
        "--user is-active b.service"}},
      {"exactly unknown is passed over; Unknown counts",
       two,
       {{"is-active a.service", "unknown"}, {"--user is-active a.service", "Unknown"}},
       {"a.service", "Unknown"},
       {"is-active a.service", "--user is-active a.service"}},
      {"unknown with a further character counts",
       two,
       {{"is-active a.service", "unknown!"}},
       {"a.service", "unknown!"},
       {"is-active a.service"}},
      {"unknown is-enabled is passed over",
       two,
       {{"is-enabled a.service", "unknown"}, {"--user is-enabled a.service", "static"}},
       {"a.service", ""},
       {"is-active a.service", "--user is-active a.service", "is-active b.service",
        "--user is-active b.service", "is-enabled a.service", "--user is-enabled a.service"}},
      {"everything unknown is like no answer at all",
       two,
       {{"is-active a.service", "unknown"},
        {"--user is-active a.service", "unknown"},
        {"is-active b.service", "unknown"},
        {"--user is-active b.service", "unknown"},
        {"is-enabled a.service", "unknown"},
        {"--user is-enabled a.service", "unknown"},
        {"is-enabled b.service", "unknown"},
        {"--user is-enabled b.service", "unknown"}},
       {"", ""},
       {"is-active a.service", "--user is-active a.service", "is-active b.service",
        "--user is-active b.service", "is-enabled a.service", "--user is-enabled a.service",
        "is-enabled b.service", "--user is-enabled b.service"}},
      {"silent units: four queries each, both passes in unit order",
       {"a.service", "b.service", "c.service"},
       {},
       {"", ""},
       {"is-active a.service", "--user is-active a.service", "is-active b.service",
        "--user is-active b.service", "is-active c.service", "--user is-active c.service",
        "is-enabled a.service", "--user is-enabled a.service", "is-enabled b.service",
        "--user is-enabled b.service", "is-enabled c.service", "--user is-enabled c.service"}},
  };
  for (const Case& c : cases) {
    // Adds the case's description to each failure; all rows share the same check lines, so the
    // line alone would not tell which row failed.
    SCOPED_TRACE(c.what);
    // Without this, answers and recorded calls of the previous row would leak into this one and
    // falsify both the result and the call list.
    fakeOutside().reset();
    answerSystemctl(c.answers);
    const SystemdUnit got = run(firstSystemdUnit(c.units));
    EXPECT_EQ(got.unit, c.want.unit);
    EXPECT_EQ(got.state, c.want.state);
    std::vector<std::string> calls;
    // The rows leave out "systemctl " to stay short, while outsideCalls gives the full text, so
    // the prefix is added before comparing.
    for (const std::string& call : c.calls) calls.push_back("systemctl " + call);
    EXPECT_EQ(outsideCalls(), calls);
  }
}

// Needs no fixture, as the detail depends on the two arguments alone. "systemd" is also the text
// when neither a unit nor an open port was found, so it does not prove that a unit exists.
TEST(ProbeDetailTest, UnitAndPortDecide) {
  EXPECT_EQ(probeDetail("a.service", true), "systemd + port open");
  EXPECT_EQ(probeDetail("", true), "port open");
  EXPECT_EQ(probeDetail("a.service", false), "systemd");
  EXPECT_EQ(probeDetail("", false), "systemd");
}

// Covers how the unit search and the port check combine for one entry. A state text from is-active
// stands whatever the port says; with an empty state the port decides. So a.service known only
// through is-enabled, with port 9000 closed, gives "inactive" but still names the unit.
TEST_F(ServiceProbeTest, EntryTable) {
  struct Case {
    const char* what;
    std::vector<std::string> units;
    // Signed, so that a row can hold -1 and show that values below 1 cause no port check.
    std::int64_t port;
    std::vector<Answer> answers;
    bool portOpen;
    const char* state;
    const char* unit;
    const char* detail;
    // Full call texts here, unlike the table of the unit search, because port checks stand between
    // the systemctl queries.
    std::vector<std::string> calls;
  };
  const std::vector<std::string> unitA = {"a.service"};
  const Case cases[] = {
      {"active unit, port open",
       unitA,
       9000,
       {{"is-active a.service", "active"}},
       true,
       "active",
       "a.service",
       "systemd + port open",
       {"systemctl is-active a.service", "port 127.0.0.1 9000"}},
      {"active unit, port refused: the port still runs after the unit answered",
       unitA,
       9000,
       {{"is-active a.service", "active"}},
       false,
       "active",
       "a.service",
       "systemd",
       {"systemctl is-active a.service", "port 127.0.0.1 9000"}},
      {"the answered state text stays whatever the port",
       unitA,
       9000,
       {{"--user is-active a.service", "activating"}},
       true,
       "activating",
       "a.service",
       "systemd + port open",
       {"systemctl is-active a.service", "systemctl --user is-active a.service",
        "port 127.0.0.1 9000"}},
      {"enabled unit, port open: the port gives the state",
       unitA,
       9000,
       {{"is-enabled a.service", "enabled"}},
       true,
       "active",
       "a.service",
       "systemd + port open",
       {"systemctl is-active a.service", "systemctl --user is-active a.service",
        "systemctl is-enabled a.service", "port 127.0.0.1 9000"}},
      {"enabled unit, port closed",
       unitA,
       9000,
       {{"is-enabled a.service", "enabled"}},
       false,
       "inactive",
       "a.service",
       "systemd",
       {"systemctl is-active a.service", "systemctl --user is-active a.service",
        "systemctl is-enabled a.service", "port 127.0.0.1 9000"}},
      {"no unit, port open",
       unitA,
       9000,
       {},
       true,
       "active",
       "",
       "port open",
       [&] {
         // Four unanswered queries for the single unit, then the port check as the fifth call.
         auto calls = silentCalls(unitA);
         calls.push_back("port 127.0.0.1 9000");
         return calls;
       }()},
      {"no unit, port closed: the least a service reports",
       unitA,
       9000,
       {},
       false,
       "inactive",
       "",
       "systemd",
       [&] {
         auto calls = silentCalls(unitA);
         calls.push_back("port 127.0.0.1 9000");
         return calls;
       }()},
      {"port 0 is never connected to and counts as closed",
       unitA,
       0,
       {},
       true,
       "inactive",
       "",
       "systemd",
       silentCalls(unitA)},
      {"a negative port is not connected to either",
       unitA,
       -1,
       {{"is-enabled a.service", "enabled"}},
       true,
       "inactive",
       "a.service",
       "systemd",
       {"systemctl is-active a.service", "systemctl --user is-active a.service",
        "systemctl is-enabled a.service"}},
      {"no units: the port alone",
       {},
       9000,
       {},
       true,
       "active",
       "",
       "port open",
       {"port 127.0.0.1 9000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fakeOutside().reset();
    answerSystemctl(c.answers);
    // The fake opens the port the case names, so port 0 and -1 would answer if they were asked.
    if (c.portOpen) fakeOutside().openPort("127.0.0.1", c.port);
    // The URL is the same in each row, even where the port is 0 or -1: it must come back as
    // configured, not be built from the port.
    SystemServiceProbe probe({{"Some Service", c.units, c.port, "http://127.0.0.1:9000/x"}});
    const std::vector<Service> got = run(probe.Probe());
    // Fatal on purpose: the lines below index got[0], which must not be reached with an empty
    // result.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "Some Service");
    EXPECT_EQ(got[0].State, c.state);
    EXPECT_EQ(got[0].Unit, c.unit);
    EXPECT_EQ(got[0].Detail, c.detail);
    EXPECT_EQ(got[0].Port, c.port);
    EXPECT_EQ(got[0].URL, "http://127.0.0.1:9000/x");
    EXPECT_EQ(outsideCalls(), c.calls);
  }
}

// Each entry ends its search at a different point: First finds no unit and makes five calls,
// Second is active at system level and makes two, Third is found by is-enabled and makes four. The
// eleven calls must come in blocks, one entry finished before the next begins.
TEST_F(ServiceProbeTest, EntriesOneAfterAnotherInTableOrder) {
  // The second entry's unit would answer the first entry's queries if the entries were mixed up.
  answerSystemctl({{"is-active b.service", "active"}, {"is-enabled c.service", "enabled"}});
  fakeOutside().openPort("127.0.0.1", 9001);
  fakeOutside().openPort("127.0.0.1", 9003);
  SystemServiceProbe probe({{"First", {"a.service"}, 9001, "u1"},
                            {"Second", {"b.service"}, 9002, ""},
                            {"Third", {"c.service"}, 9003, "u3"}});
  const std::vector<Service> got = run(probe.Probe());
  ASSERT_EQ(got.size(), 3u);
  // Joins state, unit and detail into one text per entry, so a single comparison shows all three.
  // First has no unit, hence the two blanks in "active  / port open".
  const std::vector<std::pair<std::string, std::string>> states = {
      {got[0].Name, got[0].State + " " + got[0].Unit + " / " + got[0].Detail},
      {got[1].Name, got[1].State + " " + got[1].Unit + " / " + got[1].Detail},
      {got[2].Name, got[2].State + " " + got[2].Unit + " / " + got[2].Detail},
  };
  EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{
                        {"First", "active  / port open"},
                        {"Second", "active b.service / systemd"},
                        {"Third", "active c.service / systemd + port open"},
                    }));
  std::vector<std::string> calls = silentCalls({"a.service"});
  calls.push_back("port 127.0.0.1 9001");
  calls.push_back("systemctl is-active b.service");
  calls.push_back("port 127.0.0.1 9002");
  // Third stops at the system level's is-enabled, so the user level's is-enabled is not expected.
  for (const char* query :
       {"is-active c.service", "--user is-active c.service", "is-enabled c.service"}) {
    calls.push_back("systemctl " + std::string(query));
  }
  calls.push_back("port 127.0.0.1 9003");
  EXPECT_EQ(outsideCalls(), calls);
}

// Builds its expectations from the probe's own table, so names, ports and URLs are not repeated
// here. No answer is scripted and no port opened, which makes each entry run through all its
// queries.
TEST_F(ServiceProbeTest, TheFixedTableWhenNothingAnswers) {
  const auto probe = NewServiceProbe();
  const std::vector<Service> got = run(probe->Probe());
  ASSERT_EQ(got.size(), 6u);
  std::vector<std::string> calls;
  std::size_t unitNames = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const serviceProbeConfig& entry = probe->services()[i];
    unitNames += entry.Units.size();
    EXPECT_EQ(got[i].Name, entry.Name);
    EXPECT_EQ(got[i].State, "inactive");
    EXPECT_EQ(got[i].Unit, "");
    EXPECT_EQ(got[i].Detail, "systemd");
    EXPECT_EQ(got[i].Port, entry.Port);
    EXPECT_EQ(got[i].URL, entry.URL);
    for (std::string& call : silentCalls(entry.Units)) calls.push_back(std::move(call));
    // Expected for each entry without a condition, which holds only while the ports in the table
    // are above 0.
    calls.push_back("port 127.0.0.1 " + std::to_string(entry.Port));
  }
  // Eleven unit names: the most a probe asks is 44 queries, with six port checks.
  EXPECT_EQ(unitNames, 11u);
  EXPECT_EQ(outsideCalls(), calls);
  EXPECT_EQ(calls.size(), 44u + 6u);
}

// Also requires the unit names to be unique across the table: a name listed in two entries would
// make both report it, while only one is expected to.
TEST_F(ServiceProbeTest, EachUnitNameOfTheFixedTableIsAskedAndReported) {
  // Each of the unit names answers alone, as active at system level: its entry reports it after
  // the queries of the names before it, and stops there; every other entry stays silent.
  const auto probe = NewServiceProbe();
  const std::vector<serviceProbeConfig>& table = probe->services();
  for (std::size_t index = 0; index < table.size(); ++index) {
    for (std::size_t pos = 0; pos < table[index].Units.size(); ++pos) {
      const std::string& unit = table[index].Units[pos];
      SCOPED_TRACE(unit);
      // Drops the answer of the previous name; otherwise that one would still reply and its entry
      // would end its search too early.
      fakeOutside().reset();
      fakeOutside().answer({"systemctl", "is-active", unit}, "active");
      const std::vector<Service> got = run(probe->Probe());
      ASSERT_EQ(got.size(), table.size());
      std::vector<std::string> calls;
      for (std::size_t i = 0; i < table.size(); ++i) {
        // Exactly one entry per round may report a unit; the others are expected to be "inactive"
        // with no unit, as no port is open.
        const bool answering = i == index;
        EXPECT_EQ(got[i].State, answering ? "active" : "inactive") << table[i].Name;
        EXPECT_EQ(got[i].Unit, answering ? unit : "") << table[i].Name;
        if (answering) {
          // Each name before the answering one costs two unanswered is-active queries, one per
          // level. At position 2 that is four queries, then the one that answers, and no
          // is-enabled pass.
          for (std::size_t before = 0; before < pos; ++before) {
            calls.push_back("systemctl is-active " + table[i].Units[before]);
            calls.push_back("systemctl --user is-active " + table[i].Units[before]);
          }
          calls.push_back("systemctl is-active " + unit);
        } else {
          for (std::string& call : silentCalls(table[i].Units)) calls.push_back(std::move(call));
        }
        // Expected for the answering entry as well: a unit found active does not spare the port
        // check.
        calls.push_back("port 127.0.0.1 " + std::to_string(table[i].Port));
      }
      EXPECT_EQ(outsideCalls(), calls);
    }
  }
}

}  // namespace
}  // namespace kestrelane
