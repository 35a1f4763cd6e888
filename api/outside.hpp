// The outside world that the probes and the token reset reach: programs run to their end and TCP
// ports tried. The functions are declared here once and defined twice: by the runner library
// (command.cpp and port_check.cpp), which the program links, and by the recording fake of the
// unit tests (tests/unit/fake_outside.cpp), which the tests of the probes, the handlers and the
// reset link instead. Everything else reaches programs and ports through this header alone.
//
// It is a seam at link time, not an interface: a call costs what a plain call does, and the
// choice is made per executable. Both sides are linked as object files, so an executable that
// linked both would fail to link (each function defined twice) and one that linked neither
// would fail too; which one it gets never depends on the order of the libraries.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrelane {

// How long a probe command may run before its whole process group is killed.
inline constexpr std::chrono::seconds kCommandTimeLimit{10};

// Which bound a command waits under. The restart task's commands have no time limit, so a
// launchctl that never returns holds its runner thread for good; with a bound of their own, such
// commands can never take the room of the probes, whose commands end at their limit.
enum class CommandKind { probe, restart };

// Restart commands running at once: a few resets' restart tasks side by side.
inline constexpr unsigned kMaxRestartChildren = 4;

// Runs `name` with `args` (argument zero is `name` itself) and gives its trimmed standard output,
// or empty text on any failure (not found, not startable, non-zero exit, killed, over `limit`).
// `limit` bounds the run; std::nullopt means no limit. `kind` names the bound it waits under.
// Nothing is logged.
boost::asio::awaitable<std::string> commandOutput(
    std::string name, std::vector<std::string> args,
    std::optional<std::chrono::milliseconds> limit = kCommandTimeLimit,
    CommandKind kind = CommandKind::probe);

// The form used for single state-word answers; same result as commandOutput.
boost::asio::awaitable<std::string> commandState(std::string name, std::vector<std::string> args);

// What firstCountingState found: the index of the first argument list whose answer counted, and
// that answer; or the number of lists and empty text when none did.
struct CountingState {
  std::size_t index = 0;
  std::string answer;
};

// The rule of firstCountingState, for both sides of the seam: `answerTo(argList)` for each list
// in turn, up to the first answer that `counts`.
template <class AnswerTo>
CountingState firstCountingAnswer(std::vector<std::vector<std::string>>& argLists,
                                  bool (*counts)(const std::string& answer), AnswerTo answerTo) {
  for (std::size_t i = 0; i < argLists.size(); ++i) {
    std::string answer = answerTo(std::move(argLists[i]));
    if (counts(answer)) return CountingState{i, std::move(answer)};
  }
  return CountingState{argLists.size(), std::string()};
}

// What probeUnitAndPort found.
struct UnitProbe {
  CountingState state;
  bool portOpen = false;
};

// The chain of firstCountingState (below) and then, for a `port` above 0, isPortOpen's check of
// `host`:`port`, as one run of the runner: the connection attempt is made on the runner thread
// as well, so that an event loop spends nothing on either. A run that gets no runner thread
// finds no answer and checks the port from the event loop, as isPortOpen does.
boost::asio::awaitable<UnitProbe> probeUnitAndPort(std::string name,
                                                   std::vector<std::vector<std::string>> argLists,
                                                   bool (*counts)(const std::string& answer),
                                                   std::string host, std::int64_t port);

// Runs `name` with each of `argLists` in turn, as commandState does, each under its own
// kCommandTimeLimit from its own start, and stops after the first answer that `counts`. The whole
// chain is one run of the runner: one runner thread takes it from start to finish, so a chain of
// short commands costs the trips to and from the event loop of one command, and never has more
// than one child at a time.
// Defined here, once for both sides: the chain alone is the probe without a port.
inline boost::asio::awaitable<CountingState> firstCountingState(
    std::string name, std::vector<std::vector<std::string>> argLists,
    bool (*counts)(const std::string& answer)) {
  UnitProbe probed =
      co_await probeUnitAndPort(std::move(name), std::move(argLists), counts, std::string(), 0);
  co_return std::move(probed.state);
}

// True when a TCP connection to `host`:`port` opens within 300 ms; it is closed at once, without
// sending or reading anything. Any failure (refused, unreachable, too slow, unparsable) is false.
boost::asio::awaitable<bool> isPortOpen(std::string host, std::int64_t port);

}  // namespace kestrelane
