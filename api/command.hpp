// Runs one outside program to its end, asynchronously, and gives its trimmed standard output.
//
// The program is started directly (no shell) with posix_spawn; stdin is the null device, stdout
// a pipe read to its end, stderr discarded, and the child gets no descriptor beyond 0, 1 and 2,
// default dispositions for every signal, an empty signal mask and a process group of its own.
// Failures of any kind (not found, not startable, non-zero exit, killed by a signal, over the
// time limit) give empty text; nothing is logged.
//
// Each run goes start to finish (look-up, spawn, reading, waiting, reaping) on one of a few
// runner threads, while the awaiting coroutine is suspended on its event loop; no I/O thread
// blocks. The probes' commands and the restart task's have runner threads of their own: at most
// build::kMaxChildren probe commands and kMaxRestartChildren restart commands run at once across
// the process, so never more than the sum of the two; further runs wait in arrival order, and
// their time limit starts when they do. A run whose awaiting coroutine is gone still goes to its
// end, or to its limit, and is reaped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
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
// or empty text on any failure. `limit` bounds the run; std::nullopt means no limit.
boost::asio::awaitable<std::string> commandOutput(
    std::string name, std::vector<std::string> args,
    std::optional<std::chrono::milliseconds> limit = kCommandTimeLimit,
    CommandKind kind = CommandKind::probe);

// The form used for single state-word answers; same result as commandOutput.
boost::asio::awaitable<std::string> commandState(std::string name, std::vector<std::string> args);

// Finds `name` the way commandOutput does: a name with a "/" is used unchanged; otherwise the
// first PATH directory holding an executable file of that name that is not a directory decides,
// and a relative directory there (an empty entry means ".") is refused. Gives the path, or empty
// text.
std::string lookPath(const std::string& name, const char* pathVariable);

}  // namespace kestrelane
