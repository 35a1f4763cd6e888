// What the platform interface does the same way on every system: the portable child watch.
#include "platform.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace kestrelane::platform {

int reapBlocking(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  return got == pid ? status : kUnknownStatus;
}

bool endedUnreaped(pid_t pid, bool block) {
  siginfo_t info{};
  int got;
  do {
    got = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (got < 0 && errno == EINTR);
  // With WNOHANG and nothing to report, waitid leaves si_pid 0.
  return got < 0 || info.si_pid == pid;
}

int ChildWatch::remainingMillis(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(millis)>(millis, 1 << 30));
}

// Without an exit notification the pipe is the main signal: a child's stdout ends when it exits
// (or closes it). While the pipe is open, the exit is also looked for whenever the pipe has been
// quiet for a while (from 10 ms, doubling up to 500 ms), so that the end of a child whose
// descendants hold the pipe is still seen soon after it comes. Once the pipe has ended, the exit
// is looked for at intervals that start at 20 us, since the child is usually a few microseconds
// from its end by then, and double up to 10 ms for a child that lives on after closing its
// output. Looking never reaps.
ChildWatch::Events ChildWatch::pollWait(bool watchOutput, bool watchExit,
                                        std::optional<Deadline> deadline) {
  Events events;
  const auto ended = [&] { return events.exited = endedUnreaped(pid_, false); };
  if (watchOutput) {
    pollfd entry{output_, POLLIN, 0};
    for (;;) {
      int timeout = remainingMillis(deadline);
      if (watchExit && (timeout < 0 || timeout > quietMillis_)) timeout = quietMillis_;
      const int ready = ::poll(&entry, 1, timeout);
      if (ready != 0) {
        if (ready < 0 && errno == EINTR) continue;
        // Readable or at its end; on a failed poll, the read finds out what is wrong.
        events.outputReady = true;
        return events;
      }
      if (watchExit) {
        quietMillis_ = std::min(quietMillis_ * 2, 500);
        if (ended()) return events;
      }
      if (remainingMillis(deadline) == 0) return events;
    }
  }
  if (!watchExit) return events;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    if (ended()) return events;
    auto sleep = pause;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= Deadline::duration::zero()) return events;
      sleep = std::min(sleep, std::chrono::ceil<std::chrono::microseconds>(left));
    }
    const timespec interval{0, static_cast<long>(sleep.count()) * 1000};
    ::nanosleep(&interval, nullptr);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
}

}  // namespace kestrelane::platform
