// A recording fake of the outside world (outside.hpp), linked into unit tests in place of the
// runner library: commandOutput, commandState, probeUnitAndPort (recorded as the commandState
// calls of its chain, then the isPortOpen call; firstCountingState goes through it) and
// isPortOpen. Nothing starts and nothing connects. Every call is recorded, in order, and
// answered from canned tables: a program call by its whole argument list (the program name
// first), a port check by its host and port. A call without a canned answer gets what the real
// world gives most often: empty text (a program missing or failing) or a closed port.
//
// The tables are process-wide, like the functions they stand in for; a test resets them first.
// Each call suspends once on the caller's executor before it answers, as a real run does, so a
// caller that keeps a reference across the wait is caught under the sanitizers.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrelane {

struct OutsideCall {
  std::string entry;              // "commandOutput", "commandState" or "isPortOpen"
  std::vector<std::string> argv;  // the program name and its arguments; or the host and port

  bool operator==(const OutsideCall&) const = default;
};

void PrintTo(const OutsideCall& call, std::ostream* out);

class FakeOutside {
 public:
  // Forgets all answers and calls.
  void reset();

  // What the runner gives for the program call `argv`: trimmed text, as the real runner gives.
  void answer(std::vector<std::string> argv, std::string result);

  // A port that accepts connections.
  void openPort(std::string host, std::int64_t port);

  const std::vector<OutsideCall>& calls() const { return calls_; }

  // Used by the fake functions.
  std::string run(const char* entry, std::vector<std::string> argv);
  bool connect(std::string host, std::int64_t port);

 private:
  std::map<std::vector<std::string>, std::string> answers_;
  std::set<std::pair<std::string, std::int64_t>> openPorts_;
  std::vector<OutsideCall> calls_;
};

// The one instance that the fake functions answer from.
FakeOutside& fakeOutside();

}  // namespace kestrelane
