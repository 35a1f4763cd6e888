#include "platform.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif
#endif

namespace kestrelane::platform {
namespace {

using namespace std::chrono_literals;

// Starts `sh -c script` with its stdout on a pipe, the way the runner starts its children as far
// as the watch is concerned: the platform's spawn flags and a process group of its own.
pid_t startShell(std::string script, int* output) {
  int ends[2];
  if (!openPipe(ends)) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETPGROUP | spawnFlags()));
  posix_spawnattr_setpgroup(&attr, 0);
  std::string sh = "sh", dashC = "-c";
  char* argv[] = {sh.data(), dashC.data(), script.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environment()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return -1;
  }
  *output = ends[0];
  return pid;
}

// Whether this kernel keeps a missing name of `dir` among its cached entries, so that a cached
// look-up can tell it is missing: Linux 5.12 or later, and a file system that keeps negative
// entries (tmpfs drops them at once).
bool kernelTellsMissingNames(const std::string& dir) {
#if defined(__linux__) && defined(RESOLVE_CACHED) && defined(SYS_openat2)
  struct statfs fs {};
  if (::statfs(dir.c_str(), &fs) != 0 || fs.f_type == TMPFS_MAGIC) return false;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  (void)dir;
  return false;
#endif
}

TEST(PathSurelyMissingTest, NeverForWhatIsThereAndSoWhereTheCacheKnows) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "platform_test.XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  std::ofstream(dir + "/file") << "x";
  fs::create_directory(dir + "/sub");
  fs::create_symlink(dir + "/file", dir + "/link");
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  const bool tells = kernelTellsMissingNames(dir);
  // What a cached look-up can tell depends on the kernel: a path through a regular file, or
  // through a symbolic link, may need the slow walk, and is then "cannot tell" (false) as well.
  enum Want { there, missing, either };
  struct Case {
    const char* path;  // under the directory
    Want want;
  };
  const Case cases[] = {
      {"/file", there},       {"/sub", there},         {"/link", there},
      {"/sub/", there},       {"/none", missing},      {"/none/deeper/file", missing},
      {"/sub/none", missing}, {"/file/below", either}, {"/dangling", either},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = dir + c.path;
    struct stat st {};
    (void)::stat(path.c_str(), &st);  // an ordinary look first, as the catalogue's reader makes
    const bool got = pathSurelyMissing(path);
    if (c.want != either) {
      EXPECT_EQ(got, c.want == missing && tells);
    }
  }
  if (!tells) std::printf("missing names counted as unknown: this kernel or file system cannot tell\n");
  fs::remove_all(dir);
}

TEST(ChildWatchTest, SeesOutputExitAndDeadline) {
  struct Case {
    const char* what;
    const char* script;
    std::chrono::milliseconds limit;
    const char* wantOutput;
    int wantStatus;  // exit status, or -1 when the deadline must come first
  };
  const Case cases[] = {
      {"ends at once, with a status", "exit 3", 10s, "", 3},
      {"writes, then ends", "printf 'a'; sleep 0.1; printf 'b'", 10s, "ab", 0},
      // The pipe ends long before the exit: a watch that took the end of output for the exit,
      // or lost the exit while it read, would fail here.
      {"closes its output, then lives on", "exec >&-; sleep 0.3; exit 4", 10s, "", 4},
      {"outlives the deadline", "sleep 30", 200ms, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int output = -1;
    const pid_t pid = startShell(c.script, &output);
    ASSERT_GT(pid, 0);
    std::string got;
    bool outputOpen = true, exited = false, timedOut = false;
    int status = 0;
    {
      ChildWatch watch(pid, output);
      if (const char* expected = std::getenv("KESTRELANE_EXPECT_EXIT_NOTICE")) {
        // Set where the fast path is off: by the build, or refused at run time.
        EXPECT_EQ(watch.notified(), std::string(expected) == "1");
      }
      const auto deadline = std::chrono::steady_clock::now() + c.limit;
      while ((outputOpen || !exited) && !timedOut) {
        const ChildWatch::Events events = watch.wait(outputOpen, !exited, deadline);
        if (events.exited) {
          EXPECT_FALSE(exited) << "the exit was reported twice";
          exited = true;
        }
        if (events.outputReady) {
          char buffer[256];
          const ssize_t n = ::read(output, buffer, sizeof buffer);
          ASSERT_GE(n, 0);
          if (n == 0) outputOpen = false;
          got.append(buffer, static_cast<std::size_t>(n));
        }
        timedOut = !events.exited && !events.outputReady;
      }
    }
    ::close(output);
    EXPECT_EQ(got, c.wantOutput);
    if (c.wantStatus < 0) {
      EXPECT_TRUE(timedOut);
      EXPECT_FALSE(exited);
      ::kill(-pid, SIGKILL);
      reapBlocking(pid);
    } else {
      EXPECT_FALSE(timedOut);
      ASSERT_TRUE(exited);
      // Left unreaped by the watch, so that its pid is still its own: a zombie.
      siginfo_t info{};
      EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), 0);
      EXPECT_EQ(info.si_pid, pid);
      EXPECT_TRUE(endedUnreaped(pid, false));
      status = reapBlocking(pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.wantStatus);
    }
  }
}

#if defined(__linux__) && defined(SYS_sched_getattr)
// What the kernel reports of the calling thread's scheduling (sched_getattr has no glibc wrapper).
struct ReportedScheduling {
  bool read = false;
  int nice = 0;
  bool resetOnFork = false;
  std::uint64_t slice = 0;
};

ReportedScheduling reportedScheduling() {
  struct {
    std::uint32_t size, policy;
    std::uint64_t flags;
    std::int32_t nice;
    std::uint32_t priority;
    std::uint64_t runtime, deadline, period;
  } attr{};
  ReportedScheduling out;
  if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return out;
  out.read = true;
  out.nice = attr.nice;
  out.resetOnFork = (attr.flags & 0x01) != 0;
  out.slice = attr.runtime;
  return out;
}

TEST(PreferShortBurstsTest, KeepsTheNiceValueAndEndsWithTheThread) {
  if (!reportedScheduling().read) GTEST_SKIP() << "no sched_getattr here";
  std::thread([] {
    // A server that was started niced stays niced.
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 7), 0);
    preferShortBursts();
    const ReportedScheduling loop = reportedScheduling();
    EXPECT_EQ(loop.nice, 7);
    EXPECT_TRUE(loop.resetOnFork);  // the setting was taken
    ReportedScheduling started;
    std::thread([&] { started = reportedScheduling(); }).join();
    EXPECT_EQ(started.nice, 7);
    EXPECT_FALSE(started.resetOnFork);
    // Kernels with a slice per task report it; the next thread has the default one again.
    if (loop.slice == 100'000) {
      EXPECT_NE(started.slice, loop.slice);
    }
  }).join();
}
#endif

}  // namespace
}  // namespace kestrelane::platform
