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

int ChildWatch::remainingMillis(std::optional<Deadline> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= Deadline::duration::zero()) return 0;
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(millis)>(millis, 1 << 30));
}

// Without an exit notification the pipe is the signal: a child's stdout ends when it exits (or
// closes it), so the pipe is polled to its end first. Only then is the exit looked for, without
// blocking, at intervals that start at 20 us, since the child is usually a few microseconds from
// its end by then, and double up to 10 ms for a child that lives on after closing its output.
ChildWatch::Events ChildWatch::pollWait(bool watchOutput, bool watchExit,
                                        std::optional<Deadline> deadline) {
  Events events;
  if (watchOutput) {
    pollfd entry{output_, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&entry, 1, remainingMillis(deadline));
      if (ready > 0) {
        events.outputReady = true;
        return events;
      }
      if (ready == 0) return events;
      if (errno != EINTR) {
        // Let the read find out what is wrong with the pipe.
        events.outputReady = true;
        return events;
      }
    }
  }
  if (!watchExit) return events;
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      events.exited = true;
      events.status = got == pid_ ? status : kUnknownStatus;
      return events;
    }
    if (got < 0) continue;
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
