// The operating-system calls that differ between Linux and macOS, behind one small interface.
//
// Every other file of the program uses only POSIX and this interface; the per-system branches
// live in platform_linux.cpp and platform_darwin.cpp, and what both share (the portable child
// watch) in platform.cpp. The build links the pair for its target system.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrelane::platform {

// A new stream socket of `family`, close-on-exec and non-blocking; on macOS writes to it never
// raise SIGPIPE. Gives the descriptor, or -1 with errno set.
int openStreamSocket(int family);

// One connection accepted from `listener`, close-on-exec and non-blocking (and, on macOS, without
// SIGPIPE). Gives the descriptor, or -1 with errno set by the call that `kAcceptCall` names.
int acceptConnection(int listener, sockaddr* peer, socklen_t* length);

// The name of the system call behind acceptConnection, for the diagnostic lines that report its
// failures ("accept4" on Linux, "accept" on macOS).
extern const char* const kAcceptCall;

// A pipe whose two ends are close-on-exec; false with errno set when none can be made.
bool openPipe(int ends[2]);

// Fills `bytes` from the system's cryptographically secure random source. A source that fails
// ends the process at once: nothing random is ever made up.
void fillRandom(unsigned char* bytes, std::size_t size);

// The number of processors this process may run on (its affinity mask where the system has one,
// else the processors online); at least 1.
std::int64_t processorCount();

// Asks the scheduler to run the calling thread soon after it wakes, ahead of tasks in the middle
// of a longer stretch, without giving it a larger share of the processors: an event loop works in
// short bursts, and a request should not wait for a busy child to use up its time slice. Threads
// and processes that the calling thread starts later do not inherit it. Best effort: where the
// system has no such setting, or refuses it, nothing changes.
void preferShortBursts();

// Makes the written content of `fd` durable: on macOS fsync only reaches the drive's cache, so
// F_FULLFSYNC is asked for where the file system supports it.
bool syncFileDurably(int fd);

// Has the C library's allocator give every large block (128 KiB and more) back to the system
// when it is freed, from now on. glibc otherwise raises the size from which it does so to that
// of the largest block freed so far, and keeps what is freed below it in the arena of the thread
// that freed it: after a few large catalogues, their files, decoded entries and replies stay in
// the arena of each catalogue thread. Where the allocator does this by itself, nothing changes.
void returnLargeBlocksWhenFreed();

// Hands back to the system what the calling thread's allocator arena holds free at its end, for
// a thread that has just freed many small blocks (a large catalogue's decoded entries). glibc
// does so only within a free() of a large block, never for small ones, and malloc_trim does not
// reach the end of any arena but the main thread's. Where the allocator does this by itself,
// nothing happens.
void releaseFreedMemory();

// The environment of this process, for a child to inherit.
char** environment();

// Gives the open file `to` the extended attributes of the file at `from` (not following a
// symbolic link), and no others: its access control list with them, which Linux keeps among its
// extended attributes and macOS apart (where a file that has one is never matched). An attribute
// that `to` already holds with the same value is left alone, so that a security label the system
// gave it needs no permission to relabel. True when `to` then carries exactly what `from` does;
// a file system without extended attributes has none to carry.
bool copyFileAttributes(const std::string& from, int to);

// True when `path` surely names nothing, as known without anything that could wait on a disk or
// a network: safe on an event loop. False when something is there, and whenever finding out would
// need more than the kernel's cache of names (a name not looked up lately, a network file system
// whose entries want checking with its server), or where the system cannot tell.
bool pathSurelyMissing(const std::string& path);

// --- Starting children -----------------------------------------------------------------------

// Fills `set` with every signal, for the child's default dispositions.
void fillEverySignal(sigset_t* set);

// posix_spawn flags that this system's child start needs on top of the runner's own.
short spawnFlags();

// Adds to `actions` whatever closes every descriptor above 2 in the child. Gives 0, or an error
// number.
int closeStrayDescriptors(posix_spawn_file_actions_t* actions);

// True when the child loses descriptors above 2 even if they lack close-on-exec; false where the
// build relies on every descriptor being opened close-on-exec.
bool closesInheritableDescriptors();

// Watches one child, just started with spawnFlags(), and the read end of its output pipe, from a
// thread that may block. Where the system refuses the fast way at run time (no pidfd, no kqueue)
// the watch polls, with the same answers.
class ChildWatch {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // What one wait saw. Neither set: the deadline passed.
  struct Events {
    bool outputReady = false;  // the pipe holds data or has ended: a read will not block
    // The child has ended. It is not reaped: until reapBlocking, its process id and its group's
    // id are its own, so both can still be signalled without hitting a stranger.
    bool exited = false;
  };

  // Starts watching `pid` and lets it run (a suspended child is resumed).
  ChildWatch(pid_t pid, int output);
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Blocks until the pipe is ready (when `watchOutput`), the child has ended (when `watchExit`),
  // or `deadline` passes; std::nullopt waits for ever.
  Events wait(bool watchOutput, bool watchExit, std::optional<Deadline> deadline);

  // True when the system's own exit notification is in use rather than polling.
  bool notified() const { return watchFd_ >= 0; }

 private:
  // The portable wait: poll the pipe, and look for the exit with waitpid between.
  Events pollWait(bool watchOutput, bool watchExit, std::optional<Deadline> deadline);
  // Milliseconds until `deadline`, rounded up, as poll takes them; -1 for none.
  static int remainingMillis(std::optional<Deadline> deadline);

  pid_t pid_;
  int output_;
  int watchFd_ = -1;  // a pidfd (Linux) or a kqueue (macOS); -1 while polling
  [[maybe_unused]] bool outputRegistered_ = false;  // macOS: the pipe is in the kqueue
  int quietMillis_ = 10;  // polling: how long the pipe may be quiet before the exit is looked for
};

// Reaps `pid`, which has ended or is about to, waiting for it; gives its wait status, or
// kUnknownStatus when there is none to have.
int reapBlocking(pid_t pid);

// Whether the child `pid` has ended, leaving it unreaped (waitid with WNOWAIT); with `block`,
// waits until it has. A child that cannot be waited for counts as ended.
bool endedUnreaped(pid_t pid, bool block);

// A wait status that never reads as a clean exit.
inline constexpr int kUnknownStatus = -1;

namespace detail {

// The calls through which copyFileAttributes reads and writes extended attributes, as each
// system names them; the copy itself is the same everywhere (platform.cpp). Each gives -1 with
// errno set on failure, as the calls do.
struct AttributeCalls {
  ssize_t (*listPath)(const char* path, char* names, std::size_t size);
  ssize_t (*getPath)(const char* path, const char* name, void* value, std::size_t size);
  ssize_t (*listFile)(int fd, char* names, std::size_t size);
  ssize_t (*getFile)(int fd, const char* name, void* value, std::size_t size);
  int (*setFile)(int fd, const char* name, const void* value, std::size_t size);
  int (*removeFile)(int fd, const char* name);
};

bool copyAttributes(const AttributeCalls& calls, const std::string& from, int to);

}  // namespace detail

}  // namespace kestrelane::platform
