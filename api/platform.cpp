// What the platform interface does the same way on every system: the portable child watch.
#include "platform.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>

namespace kestrelane::platform {

namespace {

using Attributes = std::map<std::string, std::string>;

// The attributes of one file, through its `list` and `get` calls. Sizes read first may be stale
// by the second call (ERANGE) or an attribute gone (ENODATA): a few tries. A file system that
// has no extended attributes has none.
template <class List, class Get>
std::optional<Attributes> readAttributes(List list, Get get) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = list(nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return Attributes{};
      return std::nullopt;
    }
    std::string names(static_cast<std::size_t>(size), '\0');
    const ssize_t listed = list(names.data(), names.size());
    if (listed < 0) {
      if (errno == ERANGE) continue;
      return std::nullopt;
    }
    names.resize(static_cast<std::size_t>(listed));
    Attributes out;
    bool stale = false;
    for (std::size_t at = 0; at < names.size() && !stale;) {
      const std::string name(names.c_str() + at);
      at += name.size() + 1;
      const ssize_t length = get(name.c_str(), nullptr, 0);
      std::string value(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
      const ssize_t got = length < 0 ? length : get(name.c_str(), value.data(), value.size());
      if (got < 0) {
        if (errno != ERANGE && errno != ENODATA) return std::nullopt;
        stale = true;
        break;
      }
      value.resize(static_cast<std::size_t>(got));
      out.emplace(name, std::move(value));
    }
    if (!stale) return out;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

bool copyAttributes(const AttributeCalls& calls, const std::string& from, int to) {
  const char* path = from.c_str();
  const auto wanted = readAttributes(
      [&](char* names, std::size_t size) { return calls.listPath(path, names, size); },
      [&](const char* name, void* value, std::size_t size) {
        return calls.getPath(path, name, value, size);
      });
  const auto ofFile = [&] {
    return readAttributes(
        [&](char* names, std::size_t size) { return calls.listFile(to, names, size); },
        [&](const char* name, void* value, std::size_t size) {
          return calls.getFile(to, name, value, size);
        });
  };
  const auto held = ofFile();
  if (!wanted || !held) return false;
  if (*held == *wanted) return true;
  // Failures show in the comparison below.
  for (const auto& [name, value] : *held) {
    if (wanted->count(name) == 0) calls.removeFile(to, name.c_str());
  }
  for (const auto& [name, value] : *wanted) {
    const auto there = held->find(name);
    if (there == held->end() || there->second != value) {
      calls.setFile(to, name.c_str(), value.data(), value.size());
    }
  }
  return ofFile() == wanted;
}

}  // namespace detail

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
