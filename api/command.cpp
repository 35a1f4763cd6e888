#include "command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include "asio_tokens.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace kestrelane {
namespace {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;

// Waits without blocking; gives the wait status once the child has been reaped.
std::optional<int> reapIfExited(pid_t pid) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return std::nullopt;
  return status;
}

// A started child that is not reaped yet. Until it is, its process id (which is also its process
// group id) cannot be reused, so signalling the group cannot hit a stranger. Dropping it unreaped,
// on any path, kills the group and reaps.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    if (pid_ > 0) abandon(pid_);
  }

  pid_t pid() const { return pid_; }

  // The whole group: a shell's own children hold the output pipe as well.
  void killGroup() const {
    if (pid_ > 0) ::kill(-pid_, SIGKILL);
  }

  std::optional<int> reap() {
    std::optional<int> status = reapIfExited(pid_);
    if (status) pid_ = -1;
    return status;
  }

 private:
  static void abandon(pid_t pid) noexcept {
    ::kill(-pid, SIGKILL);
    if (reapIfExited(pid)) return;
    // SIGKILL lands asynchronously; the blocking wait for the dying child runs off the event loop.
    const auto reapBlocking = [pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    };
    try {
      std::thread(reapBlocking).detach();
    } catch (...) {
      reapBlocking();
    }
  }

  pid_t pid_;
};

struct Started {
  Child child;
  Fd output;  // read end of the child's stdout
};

// Fills in what the child gets; gives 0, or the error number of the first step that failed.
int describeChild(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attr, int stdoutFd) {
  // Every signal, the two that glibc reserves for its threads included: sigfillset leaves those
  // out, yet glibc's posix_spawn sets them to ignored in the child, and they would stay ignored
  // after exec.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  const int results[] = {
      // stdout goes first: were the pipe's end numbered 0 or 2, opening the null device there
      // would close it before it is copied.
      posix_spawn_file_actions_adddup2(actions, stdoutFd, STDOUT_FILENO),
      posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
      posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
      // Descriptors that some library opened without close-on-exec must not reach the child.
      posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1),
      // The server ignores SIGPIPE, and ignored dispositions and the mask survive exec; a
      // pipeline stage whose reader has gone must die of SIGPIPE as usual. A group of its own
      // lets everything the program starts be killed with it.
      posix_spawnattr_setflags(
          attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP),
      posix_spawnattr_setsigdefault(attr, &all),
      posix_spawnattr_setsigmask(attr, &none),
      posix_spawnattr_setpgroup(attr, 0),
  };
  for (const int err : results) {
    if (err != 0) return err;
  }
  return 0;
}

// Gives 0, or the error number that stopped the start.
int spawn(pid_t* pid, const std::string& path, char* const argv[], int stdoutFd) {
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions)) return err;
  posix_spawnattr_t attr;
  int err = posix_spawnattr_init(&attr);
  if (err == 0) {
    err = describeChild(&actions, &attr, stdoutFd);
    if (err == 0) err = posix_spawn(pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

std::optional<Started> start(const std::string& path, std::string& name,
                             std::vector<std::string>& args) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  Fd readEnd(ends[0]);
  // Our copy of the write end closes on return, so the pipe ends when the child's copies do.
  const Fd writeEnd(ends[1]);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(name.data());
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (spawn(&pid, path, argv.data(), writeEnd.get()) != 0) return std::nullopt;
  return Started{Child(pid), std::move(readEnd)};
}

// Hands the descriptor to `watcher`; when that fails, `fd` still owns it and closes it.
bool watch(stream_descriptor& watcher, Fd fd) {
  if (fd.get() < 0) return false;
  boost::system::error_code ec;
  watcher.assign(fd.get(), ec);
  if (ec) return false;
  fd.release();
  return true;
}

// True once the child has exited, false when the wait was cancelled. A pidfd stays readable until
// the child is reaped, and Asio re-arms the descriptor for every new wait, so waiting again after
// an earlier wait completed still returns at once.
asio::awaitable<bool> exited(stream_descriptor& pidfd) {
  const auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, kUseTuple);
  co_return !ec;
}

// Everything written to the pipe until its last writer closed it; std::nullopt when the read
// failed or was cancelled.
asio::awaitable<std::optional<std::string>> readToEnd(stream_descriptor& pipe) {
  std::string out;
  const auto [ec, size] = co_await asio::async_read(pipe, asio::dynamic_buffer(out), kUseTuple);
  if (ec != asio::error::eof) co_return std::nullopt;
  co_return out;
}

// posix_spawn suspends the calling thread until the child has called exec (it is vfork-like),
// for a few hundred microseconds at times; spawning here keeps that pause off the event loops,
// which meanwhile go on serving other requests.
asio::thread_pool& spawnerThread() {
  static asio::thread_pool pool(1);
  return pool;
}

// `start` as a coroutine of its own that takes copies, so that it runs on the spawner thread
// without depending on the caller's frame.
asio::awaitable<std::optional<Started>> startAway(std::string path, std::string name,
                                                  std::vector<std::string> args) {
  co_return start(path, name, args);
}

}  // namespace

std::string lookPath(const std::string& name, const char* pathVariable) {
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return {};
  std::string_view rest = pathVariable != nullptr ? pathVariable : "";
  for (;;) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      // Whoever can write to the working directory could plant a "systemctl" there; such a hit
      // fails outright rather than falling through to a later, trusted directory.
      return dir.front() == '/' ? candidate : std::string();
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

asio::awaitable<std::string> commandOutput(std::string name, std::vector<std::string> args,
                                           std::optional<std::chrono::milliseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  const std::string path = lookPath(name, std::getenv("PATH"));
  if (path.empty()) co_return std::string();
  std::optional<Started> started =
      co_await asio::co_spawn(spawnerThread(), startAway(path, name, args), asio::use_awaitable);
  if (!started) co_return std::string();
  Child& child = started->child;

  // Declared after `started`, so both descriptors are closed before an unreaped child is killed.
  const auto executor = co_await asio::this_coro::executor;
  stream_descriptor exitWatch(executor);
  stream_descriptor output(executor);
  if (!watch(exitWatch, Fd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)))) ||
      !watch(output, std::move(started->output))) {
    co_return std::string();
  }

  asio::steady_timer deadline(executor);
  if (limit) {
    deadline.expires_after(*limit);
  } else {
    deadline.expires_at(asio::steady_timer::time_point::max());
  }
  auto outcome = co_await ((exited(exitWatch) && readToEnd(output)) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) {
    const auto& [hasExited, text] = std::get<0>(outcome);
    if (hasExited && text) {
      const std::optional<int> status = child.reap();
      const bool succeeded = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
      co_return succeeded ? std::string(trimSpace(*text)) : std::string();
    }
  }
  // Over the limit, or the output could not be read. Descendants that left the group may keep the
  // pipe open for good, so only the child's own end is waited for.
  child.killGroup();
  if (co_await exited(exitWatch)) child.reap();
  co_return std::string();
}

asio::awaitable<std::string> commandState(std::string name, std::vector<std::string> args) {
  co_return co_await commandOutput(std::move(name), std::move(args));
}

}  // namespace kestrelane
