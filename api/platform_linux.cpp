// The platform interface on Linux (glibc). A KESTRELANE_PORTABLE build leaves out the pidfd and
// closefrom paths, so that what macOS and older systems fall back on runs in the tests here.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

#if !defined(KESTRELANE_PORTABLE) && defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 36)
// The C library's own wrapper, not syscall(): a preloaded library can then refuse it in tests,
// the way an old kernel (ENOSYS) or a seccomp profile (EPERM) does. glibc 2.36 as first released
// (Debian 12's point release, its stock arm64 cross toolchain) declares it without a C linkage
// block, which later updates added; the block here serves both.
extern "C" {
#include <sys/pidfd.h>
}
#define KESTRELANE_HAVE_PIDFD 1
#endif
#if __GLIBC_PREREQ(2, 34)
#define KESTRELANE_HAVE_CLOSEFROM 1
#endif
#endif
// Also in the portable build: what a system without it does is what any kernel before 5.12
// does, and what a file that is there makes this one do.
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#if defined(RESOLVE_CACHED) && defined(SYS_openat2)
#define KESTRELANE_HAVE_CACHED_LOOKUP 1
#endif
#endif

namespace kestrelane::platform {

int openStreamSocket(int family) {
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

const char* const kAcceptCall = "accept4";

int acceptConnection(int listener, sockaddr* peer, socklen_t* length) {
  // Close-on-exec from the start: a child started on another thread meanwhile never gets it.
  return ::accept4(listener, peer, length, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

bool openPipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

void fillRandom(unsigned char* bytes, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    filled += static_cast<std::size_t>(n);
  }
}

std::int64_t processorCount() {
  // The affinity mask, not the processors online: under taskset or a cpuset only those count.
  for (int size = 1024; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    if (::sched_getaffinity(0, bytes, set) == 0) {
      const int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count > 0 ? count : 1;
    }
    const int error = errno;  // before CPU_FREE, whose free() may change it
    CPU_FREE(set);
    if (error != EINVAL) break;
  }
  return 1;
}

namespace {

// The first version of the kernel's struct sched_attr (linux/sched/types.h, which clashes with
// the C library's sched.h), for sched_setattr, which glibc does not wrap.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime;
  std::uint64_t deadline;
  std::uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48);

constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

// The time slice asked for: the smallest the kernel takes (0.1 ms) instead of its default of
// several milliseconds.
constexpr std::uint64_t kShortSliceNanos = 100'000;

}  // namespace

void preferShortBursts() {
#ifdef SYS_sched_setattr
  // Since Linux 6.12 the fair scheduler picks the runnable task with the earliest virtual
  // deadline, and a shorter slice brings a waking thread's deadline forward: it preempts a
  // child in the middle of its slice instead of waiting up to its end. Its weight, and so its
  // share of the processors, stays as it was. Older kernels ignore the runtime of this policy.
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  if (nice == -1 && errno != 0) return;
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.policy = SCHED_OTHER;
  // Threads and children started later get the default slice again (and the nice value stays).
  attr.flags = kResetOnFork;
  attr.nice = nice;
  attr.runtime = kShortSliceNanos;
  ::syscall(SYS_sched_setattr, 0, &attr, 0);
#endif
}

bool syncFileDurably(int fd) { return ::fsync(fd) == 0; }

void returnLargeBlocksWhenFreed() {
#if defined(__GLIBC__)
  // A threshold set by hand stays fixed, for the trim of an arena's top as well. 128 KiB is
  // glibc's own starting value: nothing that a small request allocates comes near it.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void releaseFreedMemory() {
#if defined(__GLIBC__)
  // The free() of a block that, merged with its free neighbours, reaches 64 KiB trims the free
  // end of its arena (heap_trim). So one block of 96 KiB (below the threshold set above, so it
  // comes from the arena, after the small free blocks have been merged into its end) is taken
  // and given back. Through a volatile pointer: the compiler would drop a pair that it sees no
  // use of.
  void* volatile block = std::malloc(96 * 1024);
  std::free(block);
#endif
}

char** environment() { return environ; }

bool pathSurelyMissing(const std::string& path) {
#if defined(KESTRELANE_HAVE_CACHED_LOOKUP)
  // RESOLVE_CACHED (Linux 5.12) fails with EAGAIN rather than read a directory or revalidate an
  // entry; O_PATH opens nothing of the file itself, so neither the open nor the close reaches the
  // file system. A missing name answers from a cached negative entry. Older kernels (EINVAL,
  // ENOSYS) and a seccomp filter (EPERM) fail otherwise, which means "cannot tell".
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return false;
  }
  return errno == ENOENT || errno == ENOTDIR;
#else
  (void)path;
  return false;
#endif
}

bool copyFileAttributes(const std::string& from, int to) {
  // POSIX access control lists are the attributes system.posix_acl_access (and, for a
  // directory, system.posix_acl_default): copied with the others.
  static constexpr detail::AttributeCalls kCalls{
      ::llistxattr,
      ::lgetxattr,
      ::flistxattr,
      ::fgetxattr,
      [](int fd, const char* name, const void* value, std::size_t size) {
        return ::fsetxattr(fd, name, value, size, 0);
      },
      ::fremovexattr,
  };
  return detail::copyAttributes(kCalls, from, to);
}

void fillEverySignal(sigset_t* set) {
  // Every signal, the two that glibc reserves for its threads included: sigfillset leaves those
  // out, yet glibc's posix_spawn sets them to ignored in the child, and they would stay ignored
  // after exec.
  std::memset(set, 0xff, sizeof *set);
}

short spawnFlags() { return 0; }

#ifndef KESTRELANE_HAVE_CLOSEFROM
namespace {

void markCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Without closefrom a child keeps every descriptor that lacks close-on-exec. This program opens
// all of its own close-on-exec; those it inherited from its parent may not be, so they are
// marked once, before the first child starts.
bool markInheritedCloseOnExec() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd > STDERR_FILENO && fd != own) markCloseOnExec(fd);
    }
    ::closedir(dir);
    return true;
  }
  // No /proc: every number up to the descriptor limit.
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > (1 << 16)) limit = 1 << 16;
  for (int fd = STDERR_FILENO + 1; fd < limit; ++fd) markCloseOnExec(fd);
  return true;
}

}  // namespace
#endif

int closeStrayDescriptors([[maybe_unused]] posix_spawn_file_actions_t* actions) {
#ifdef KESTRELANE_HAVE_CLOSEFROM
  // Descriptors that some library opened without close-on-exec must not reach the child.
  return ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
#else
  [[maybe_unused]] static const bool marked = markInheritedCloseOnExec();
  return 0;
#endif
}

bool closesInheritableDescriptors() {
#ifdef KESTRELANE_HAVE_CLOSEFROM
  return true;
#else
  return false;
#endif
}

ChildWatch::ChildWatch(pid_t pid, int output) : pid_(pid), output_(output) {
#ifdef KESTRELANE_HAVE_PIDFD
  // A pidfd is close-on-exec by itself. It can be opened after the child has exited as well, as
  // long as it is not reaped, so there is no race with a child that ends at once.
  watchFd_ = ::pidfd_open(pid, 0);
#endif
}

ChildWatch::~ChildWatch() {
  if (watchFd_ >= 0) ::close(watchFd_);
}

ChildWatch::Events ChildWatch::wait(bool watchOutput, bool watchExit,
                                    std::optional<Deadline> deadline) {
  if (watchFd_ < 0) return pollWait(watchOutput, watchExit, deadline);
  pollfd entries[2];
  nfds_t count = 0;
  if (watchOutput) entries[count++] = {output_, POLLIN, 0};
  if (watchExit) entries[count++] = {watchFd_, POLLIN, 0};
  Events events;
  int ready;
  do {
    ready = ::poll(entries, count, remainingMillis(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return events;
  if (ready < 0) {
    // Out of kernel memory, say: polling needs no more than the pipe.
    ::close(watchFd_);
    watchFd_ = -1;
    return pollWait(watchOutput, watchExit, deadline);
  }
  for (nfds_t i = 0; i < count; ++i) {
    if (entries[i].revents == 0) continue;
    if (entries[i].fd == output_) {
      events.outputReady = true;
    } else {
      // A readable pidfd means the child has ended (it is a zombie by then).
      events.exited = true;
    }
  }
  return events;
}

}  // namespace kestrelane::platform
