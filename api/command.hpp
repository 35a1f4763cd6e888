// The command runner: the real side of the outside world's commandOutput, commandState and
// probeUnitAndPort (outside.hpp), which run outside programs to their end, asynchronously, and
// give their trimmed standard output.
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

#include <string>

#include "outside.hpp"

namespace kestrelane {

// Finds `name` the way commandOutput does: a name with a "/" is used unchanged; otherwise the
// first PATH directory holding an executable file of that name that is not a directory decides,
// and a relative directory there (an empty entry means ".") is refused. Gives the path, or empty
// text.
std::string lookPath(const std::string& name, const char* pathVariable);

}  // namespace kestrelane
