#include "command.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <tuple>
#include <utility>

#include "asio_tokens.hpp"
#include "build_config.hpp"
#include "platform.hpp"
#include "port_check.hpp"
#include "text.hpp"
#include "unique_fd.hpp"
#include "worker_threads.hpp"

namespace kestrelane {
namespace {

namespace asio = boost::asio;
using platform::ChildWatch;

// What one run needs; it belongs to the run's job.
struct Invocation {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::chrono::milliseconds> limit;
};

// --- One run, start to finish, on a runner thread ---------------------------------------------

// A started child that is not reaped yet, even once it has ended. Until it is, its process id
// (which is also its process group id) cannot be reused, so signalling the child or the group
// cannot hit a stranger. Dropping it unreaped, on any path, kills both and waits for the child;
// on a runner thread that wait holds up no one else.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    // The whole group: a shell's own children hold the output pipe as well. The child itself
    // too, in case it left the group (setpgid), which the group's signal then misses, and the
    // reap below would wait for ever.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    platform::reapBlocking(pid_);
  }

  // Reaps the child, which has ended; gives its wait status.
  int reap() {
    const int status = platform::reapBlocking(pid_);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// posix_spawn's two descriptions of a child, owned together: each is destroyed if its init
// succeeded. error() is 0, or the error number of the first init that failed.
class ChildDescription {
 public:
  ChildDescription()
      : actionsError_(posix_spawn_file_actions_init(&actions_)),
        attributesError_(actionsError_ == 0 ? posix_spawnattr_init(&attributes_) : -1) {}
  ~ChildDescription() {
    if (attributesError_ == 0) posix_spawnattr_destroy(&attributes_);
    if (actionsError_ == 0) posix_spawn_file_actions_destroy(&actions_);
  }
  ChildDescription(const ChildDescription&) = delete;
  ChildDescription& operator=(const ChildDescription&) = delete;

  int error() const { return actionsError_ != 0 ? actionsError_ : attributesError_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  const int actionsError_;
  const int attributesError_;
};

// Fills in what the child gets, step by step, stopping at the first step that fails; gives 0,
// or that step's error number.
int describeChild(ChildDescription& child, int stdoutFd) {
  sigset_t all, none;
  platform::fillEverySignal(&all);
  sigemptyset(&none);
  int err = child.error();
  const auto step = [&err](auto call) {
    if (err == 0) err = call();
  };
  posix_spawn_file_actions_t* actions = child.actions();
  posix_spawnattr_t* attr = child.attributes();
  // stdout goes first: were the pipe's end numbered 0 or 2, opening the null device there would
  // close it before it is copied.
  step([&] { return posix_spawn_file_actions_adddup2(actions, stdoutFd, STDOUT_FILENO); });
  step([&] {
    return posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  });
  step([&] {
    return posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  });
  step([&] { return platform::closeStrayDescriptors(actions); });
  // The server ignores SIGPIPE, and ignored dispositions and the mask survive exec; a pipeline
  // stage whose reader has gone must die of SIGPIPE as usual. A group of its own lets everything
  // the program starts be killed with it.
  step([&] {
    return posix_spawnattr_setflags(
        attr,
        static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) |
            platform::spawnFlags());
  });
  step([&] { return posix_spawnattr_setsigdefault(attr, &all); });
  step([&] { return posix_spawnattr_setsigmask(attr, &none); });
  step([&] { return posix_spawnattr_setpgroup(attr, 0); });
  return err;
}

// Gives 0, or the error number that stopped the start.
int spawn(pid_t* pid, const std::string& path, char* const argv[], int stdoutFd) {
  ChildDescription child;
  if (const int err = describeChild(child, stdoutFd)) return err;
  return posix_spawn(pid, path.c_str(), child.actions(), child.attributes(), argv,
                     platform::environment());
}

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Runs the program and waits for both its exit and the end of its output, or kills its group
// once the limit has passed. Gives the trimmed output, or empty text on any failure.
std::string runToEnd(Invocation& run) {
  const std::string path = lookPath(run.name, std::getenv("PATH"));
  if (path.empty()) return {};
  int ends[2];
  if (!platform::openPipe(ends)) return {};
  const Fd readEnd(ends[0]);
  pid_t pid = 0;
  {
    // Our copy of the write end closes before the wait, so the pipe ends when the child's do.
    const Fd writeEnd(ends[1]);
    std::vector<char*> argv;
    argv.reserve(run.args.size() + 2);
    argv.push_back(run.name.data());
    for (std::string& arg : run.args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (spawn(&pid, path, argv.data(), writeEnd.get()) != 0) return {};
  }
  Child child(pid);
  ChildWatch watch(pid, readEnd.get());
  // The limit counts from the start: time spent queued for a runner thread is not the program's.
  std::optional<ChildWatch::Deadline> deadline;
  if (run.limit) deadline = std::chrono::steady_clock::now() + *run.limit;

  std::string output;
  bool outputOpen = true;
  bool exited = false;
  // The child stays unreaped until its output has ended too: a program that has exited while its
  // background children hold the pipe is still killed with them at the limit.
  while (outputOpen || !exited) {
    const ChildWatch::Events events = watch.wait(outputOpen, !exited, deadline);
    exited = exited || events.exited;
    if (events.outputReady) {
      char buffer[16384];
      const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        outputOpen = false;
      } else if (errno != EINTR && errno != EAGAIN) {
        return {};
      }
    }
    // Over the limit. Descendants that left the group may keep the pipe open for good, so only
    // the child's own end is waited for, by dropping it.
    if (!events.exited && !events.outputReady) return {};
  }
  return succeeded(child.reap()) ? std::string(trimSpace(output)) : std::string();
}

// The runner threads of each kind of command: their number is the bound on children of that kind
// running at once across the process.
WorkerPool& runners(CommandKind kind) {
  // Never destroyed: runner threads may still be in a job while the process exits.
  static WorkerPool* const probes = new WorkerPool(build::kMaxChildren);
  static WorkerPool* const restarts = new WorkerPool(kMaxRestartChildren);
  return kind == CommandKind::restart ? *restarts : *probes;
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
                                           std::optional<std::chrono::milliseconds> limit,
                                           CommandKind kind) {
  // A named local: GCC 12 destroys a temporary aggregate inside a co_await expression twice.
  Invocation run{std::move(name), std::move(args), limit};
  auto job = [run = std::move(run)]() mutable { return runToEnd(run); };
  // A run that gets no runner thread fails as a program that cannot be started does.
  std::tuple<std::exception_ptr, std::string> outcome =
      co_await runOn(runners(kind), std::move(job), kUseTuple);
  if (std::get<0>(outcome)) co_return std::string();
  co_return std::move(std::get<1>(outcome));
}

asio::awaitable<std::string> commandState(std::string name, std::vector<std::string> args) {
  co_return co_await commandOutput(std::move(name), std::move(args));
}

asio::awaitable<UnitProbe> probeUnitAndPort(std::string name,
                                            std::vector<std::vector<std::string>> argLists,
                                            bool (*counts)(const std::string& answer),
                                            std::string host, std::int64_t port) {
  const std::size_t none = argLists.size();
  auto job = [name = std::move(name), lists = std::move(argLists), counts, host, port]() mutable {
    UnitProbe found{firstCountingAnswer(lists, counts,
                                        [&name](std::vector<std::string> args) {
                                          Invocation run{name, std::move(args), kCommandTimeLimit};
                                          return runToEnd(run);
                                        }),
                    false};
    if (port > 0) found.portOpen = portOpenWithin(host, port);
    return found;
  };
  // A chain that gets no runner thread is a chain whose every command failed to start.
  std::tuple<std::exception_ptr, UnitProbe> outcome =
      co_await runOn(runners(CommandKind::probe), std::move(job), kUseTuple);
  if (!std::get<0>(outcome)) co_return std::move(std::get<1>(outcome));
  UnitProbe failed{CountingState{none, std::string()}, false};
  if (port > 0) failed.portOpen = co_await isPortOpen(std::move(host), port);
  co_return failed;
}

}  // namespace kestrelane
