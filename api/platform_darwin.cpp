// The platform interface on macOS.
//
// macOS has no accept4, pipe2 or SOCK_CLOEXEC, so close-on-exec is set right after each call.
// That leaves a moment in which a child started on another thread could inherit the descriptor,
// were it not for POSIX_SPAWN_CLOEXEC_DEFAULT: every child here gets only the descriptors its
// spawn actions name.
#include <crt_externs.h>
#include <fcntl.h>
#include <sys/types.h>
// The two below use types of sys/types.h without including it.
#include <sys/acl.h>
#include <sys/event.h>
#include <sys/random.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if __has_include(<sys/xattr.h>)
#include <sys/xattr.h>
#else
// The macOS headers bundled with the cross-compiler that builds this file on Linux leave out
// sys/xattr.h; these are the SDK's declarations of what is used here (libSystem has them).
extern "C" {
ssize_t getxattr(const char* path, const char* name, void* value, size_t size, u_int32_t position,
                 int options);
ssize_t fgetxattr(int fd, const char* name, void* value, size_t size, u_int32_t position,
                  int options);
int fsetxattr(int fd, const char* name, const void* value, size_t size, u_int32_t position,
              int options);
int fremovexattr(int fd, const char* name, int options);
ssize_t listxattr(const char* path, char* names, size_t size, int options);
ssize_t flistxattr(int fd, char* names, size_t size, int options);
}
#define XATTR_NOFOLLOW 0x0001
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform.hpp"

namespace kestrelane::platform {

namespace {

bool setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Close-on-exec, non-blocking, and no SIGPIPE from writes to a peer that has gone: Asio sets
// SO_NOSIGPIPE only on sockets that it opens itself. Closes `fd` when any step fails.
int prepareSocket(int fd) {
  if (fd < 0) return fd;
  const int one = 1;
  if (!setCloseOnExec(fd) || !setNonBlocking(fd) ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

struct kevent change(std::uintptr_t ident, int filter, unsigned flags, unsigned fflags) {
  struct kevent entry {};
  entry.ident = ident;
  entry.filter = static_cast<std::int16_t>(filter);
  entry.flags = static_cast<std::uint16_t>(flags);
  entry.fflags = static_cast<std::uint32_t>(fflags);
  return entry;
}

}  // namespace

int openStreamSocket(int family) { return prepareSocket(::socket(family, SOCK_STREAM, 0)); }

const char* const kAcceptCall = "accept";

int acceptConnection(int listener, sockaddr* peer, socklen_t* length) {
  return prepareSocket(::accept(listener, peer, length));
}

bool openPipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  if (setCloseOnExec(ends[0]) && setCloseOnExec(ends[1])) return true;
  const int err = errno;
  ::close(ends[0]);
  ::close(ends[1]);
  errno = err;
  return false;
}

void fillRandom(unsigned char* bytes, std::size_t size) {
  // getentropy gives at most 256 bytes a call.
  constexpr std::size_t kMaxPerCall = 256;
  for (std::size_t filled = 0; filled < size;) {
    const std::size_t part = std::min(kMaxPerCall, size - filled);
    if (::getentropy(bytes + filled, part) != 0) std::abort();
    filled += part;
  }
}

std::int64_t processorCount() {
  // macOS has no affinity mask to read: the processors online.
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  return count > 0 ? count : 1;
}

// macOS schedules threads by quality-of-service class; an event loop keeps the default one.
void preferShortBursts() {}

bool syncFileDurably(int fd) {
  // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC flushes that too. Some file
  // systems (network, FAT) refuse it, and fsync is the most they offer.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
  return ::fsync(fd) == 0;
}

// macOS's allocator hands large blocks back by itself.
void returnLargeBlocksWhenFreed() {}

void releaseFreedMemory() {}

// `environ` is not reliably visible to code outside the main executable on macOS.
char** environment() { return *::_NSGetEnviron(); }

namespace {

// Whether `acl`, as acl_get_*_np gave it, holds an entry; frees it.
bool holdsEntries(acl_t acl) {
  if (acl == nullptr) return false;
  acl_entry_t entry;
  const bool any = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) == 0;
  ::acl_free(acl);
  return any;
}

}  // namespace

bool pathSurelyMissing(const std::string&) {
  // No look-up here is known never to wait on a disk or a network.
  return false;
}

bool copyFileAttributes(const std::string& from, int to) {
  // Access control lists are kept apart from the extended attributes here; one on either file
  // is not matched, and the caller writes the file in place instead.
  if (holdsEntries(::acl_get_link_np(from.c_str(), ACL_TYPE_EXTENDED)) ||
      holdsEntries(::acl_get_fd_np(to, ACL_TYPE_EXTENDED))) {
    return false;
  }
  static constexpr detail::AttributeCalls kCalls{
      [](const char* path, char* names, std::size_t size) {
        return ::listxattr(path, names, size, XATTR_NOFOLLOW);
      },
      [](const char* path, const char* name, void* value, std::size_t size) {
        return ::getxattr(path, name, value, size, 0, XATTR_NOFOLLOW);
      },
      [](int fd, char* names, std::size_t size) { return ::flistxattr(fd, names, size, 0); },
      [](int fd, const char* name, void* value, std::size_t size) {
        return ::fgetxattr(fd, name, value, size, 0, 0);
      },
      [](int fd, const char* name, const void* value, std::size_t size) {
        return ::fsetxattr(fd, name, value, size, 0, 0);
      },
      [](int fd, const char* name) { return ::fremovexattr(fd, name, 0); },
  };
  return detail::copyAttributes(kCalls, from, to);
}

void fillEverySignal(sigset_t* set) { sigfillset(set); }

short spawnFlags() {
  // Only the descriptors that the spawn actions name reach the child; and it starts stopped, so
  // that ChildWatch registers for its exit before it can end (see there).
  return static_cast<short>(POSIX_SPAWN_CLOEXEC_DEFAULT | POSIX_SPAWN_START_SUSPENDED);
}

int closeStrayDescriptors(posix_spawn_file_actions_t*) { return 0; }

bool closesInheritableDescriptors() { return true; }

// A kqueue of the watch's own holds the child's exit (EVFILT_PROC, NOTE_EXIT) and the pipe's
// readability. A process that has already exited cannot be registered (ESRCH), which is why the
// child was started suspended: it is resumed only once the registration is in place.
ChildWatch::ChildWatch(pid_t pid, int output) : pid_(pid), output_(output) {
  watchFd_ = ::kqueue();
  if (watchFd_ >= 0) {
    const struct kevent changes[] = {
        change(static_cast<std::uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT),
        change(static_cast<std::uintptr_t>(output), EVFILT_READ, EV_ADD, 0),
    };
    if (!setCloseOnExec(watchFd_) || ::kevent(watchFd_, changes, 2, nullptr, 0, nullptr) != 0) {
      ::close(watchFd_);
      watchFd_ = -1;
    } else {
      outputRegistered_ = true;
    }
  }
  ::kill(pid, SIGCONT);
}

ChildWatch::~ChildWatch() {
  if (watchFd_ >= 0) ::close(watchFd_);
}

ChildWatch::Events ChildWatch::wait(bool watchOutput, bool watchExit,
                                    std::optional<Deadline> deadline) {
  if (watchFd_ < 0) return pollWait(watchOutput, watchExit, deadline);
  if (!watchOutput && outputRegistered_) {
    // A pipe at its end stays readable: keep it from waking every wait for the exit.
    const struct kevent drop =
        change(static_cast<std::uintptr_t>(output_), EVFILT_READ, EV_DELETE, 0);
    ::kevent(watchFd_, &drop, 1, nullptr, 0, nullptr);
    outputRegistered_ = false;
  }
  struct kevent happened[2];
  int count;
  do {
    timespec limit{};
    timespec* timeout = nullptr;
    if (deadline) {
      const auto left =
          std::max(*deadline - std::chrono::steady_clock::now(), Deadline::duration::zero());
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      limit.tv_sec = static_cast<time_t>(nanos / 1000000000);
      limit.tv_nsec = static_cast<long>(nanos % 1000000000);
      timeout = &limit;
    }
    count = ::kevent(watchFd_, nullptr, 0, happened, 2, timeout);
  } while (count < 0 && errno == EINTR);
  Events events;
  if (count == 0) return events;
  bool failed = count < 0;
  for (int i = 0; i < count; ++i) failed = failed || (happened[i].flags & EV_ERROR) != 0;
  if (failed) {
    // Polling needs nothing from the kqueue; the exit is then found by waitpid.
    ::close(watchFd_);
    watchFd_ = -1;
    return pollWait(watchOutput, watchExit, deadline);
  }
  for (int i = 0; i < count; ++i) {
    if (happened[i].filter == EVFILT_READ) {
      events.outputReady = true;
    } else if (happened[i].filter == EVFILT_PROC) {
      // NOTE_EXIT can come a moment before the child is a zombie; the wait covers that moment,
      // and leaves it unreaped.
      events.exited = endedUnreaped(pid_, true);
    }
  }
  return events;
}

}  // namespace kestrelane::platform
