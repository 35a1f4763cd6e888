#include "command.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.hpp"
#include "platform.hpp"
#include "test_support.hpp"

namespace kestrelane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing_support::run;

std::string readFile(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    content.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return content;
}

pid_t readPid(const std::string& path) {
  return static_cast<pid_t>(std::atol(readFile(path).c_str()));
}

// Gone, or a zombie that only its new parent can still reap.
bool isDead(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close, 3, ") Z") == 0);
}

bool isGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

template <typename Condition>
bool eventually(Condition condition) {
  // Long enough for a loaded machine; a condition that holds ends the wait at once.
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (condition()) return true;
  }
  return condition();
}

// Points this process's stdin at a pipe that never ends and its stderr at a file for the scope's
// lifetime: a child that inherited either would hang on input or leave text in the file.
class StdioTrap {
 public:
  explicit StdioTrap(const std::string& errPath) : errPath_(errPath) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    neverWritten_ = ends[1];
    savedIn_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    savedErr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(ends[0], STDIN_FILENO);
    ::close(ends[0]);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(err, STDERR_FILENO);
    ::close(err);
  }
  ~StdioTrap() {
    ::dup2(savedIn_, STDIN_FILENO);
    ::dup2(savedErr_, STDERR_FILENO);
    for (int fd : {savedIn_, savedErr_, neverWritten_}) ::close(fd);
  }

 private:
  std::string errPath_;
  int neverWritten_, savedIn_, savedErr_;
};

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "command_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes a fake program: a shell script with `body`, made executable.
  std::string script(const std::string& fileName, const std::string& body) {
    const std::string path = dir_ + "/" + fileName;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  std::string dir_;
};

TEST_F(CommandTest, ResultFollowsExitAndOutput) {
  struct Case {
    const char* what;
    const char* script;  // body of a fake program, or null to run `name` as given
    const char* name;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"no directory of PATH holds it", nullptr, "kestrelane-no-such-program", {}, ""},
      {"a path that does not exist", nullptr, "/nonexistent/kestrelane-program", {}, ""},
      // systemctl is-active prints the state of a stopped unit and exits 3.
      {"prints an answer, then fails", "printf active; exit 3", "", {}, ""},
      {"ended by a signal", "printf active; kill -KILL $$", "", {}, ""},
      {"writes only to stderr", "echo failure >&2", "", {}, ""},
      {"white space around goes, inner line feeds stay",
       "printf ' \\n\\t one\\n two \\n\\n'",
       "",
       {},
       "one\n two"},
      {"a trailing no-break space goes", "printf 'active\\302\\240'", "", {}, "active"},
      {"bytes that are not UTF-8 pass", "printf '\\377x'", "", {}, "\xffx"},
      {"arguments arrive unchanged, one each",
       "printf '%s\\n' \"$@\"",
       "",
       {"two words", "", "\"double\" 'single'", "$HOME *"},
       "two words\n\n\"double\" 'single'\n$HOME *"},
      // Shells set $0 from argument zero when given -c.
      {"argument zero is the name, not the found path",
       nullptr,
       "sh",
       {"-c", "printf %s \"$0\""},
       "sh"},
      {"stdin is at its end at once", "cat; printf done", "", {}, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.script ? script("fake", c.script) : c.name;
    const std::string errPath = dir_ + "/stderr";
    std::string got;
    {
      StdioTrap trap(errPath);
      got = run(commandOutput(name, c.args));
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(readFile(errPath), "");
    EXPECT_EQ(run(commandState(name, c.args)), c.want);
  }
}

bool countsWhenNotUnknown(const std::string& answer) {
  return !answer.empty() && answer != "unknown";
}

TEST_F(CommandTest, ChainStopsAtTheFirstAnswerThatCounts) {
  // The fake logs each call and answers by its argument: "a" fails after printing, "u" says
  // unknown, "x" says nothing, anything else echoes itself.
  const std::string log = dir_ + "/calls";
  const std::string name = script(
      "fake", "echo \"$1\" >>'" + log + "'\ncase $1 in a) printf active; exit 3;; u) echo unknown;; " +
                  "x) ;; *) printf ' %s \\n' \"$1\";; esac");
  struct Case {
    const char* what;
    std::vector<std::string> args;  // one single-argument list each
    std::size_t index;
    std::string answer;
    std::string calls;
  };
  const Case cases[] = {
      {"the first answer counts", {"one", "two"}, 0, "one", "one\n"},
      {"failures, silence and unknown are passed over", {"a", "x", "u", "three", "four"}, 3,
       "three", "a\nx\nu\nthree\n"},
      {"nothing counts: every query runs", {"a", "u", "x"}, 3, "", "a\nu\nx\n"},
      {"no queries at all", {}, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    std::vector<std::vector<std::string>> lists;
    for (const std::string& arg : c.args) lists.push_back({arg});
    const CountingState got = run(firstCountingState(name, std::move(lists), countsWhenNotUnknown));
    EXPECT_EQ(got.index, c.index);
    EXPECT_EQ(got.answer, c.answer);
    EXPECT_EQ(readFile(log), c.calls);
  }
}

TEST_F(CommandTest, ChildStartsWithOnlyStdioAndDefaultSignals) {
  // What a server thread may carry: a descriptor that some library opened without close-on-exec,
  // SIGPIPE ignored, a signal blocked. Where the build relies on close-on-exec alone (no
  // closefrom), such a descriptor would reach the child, so there it is close-on-exec.
  const int inheritable = ::open(
      "/dev/null", platform::closesInheritableDescriptors() ? O_RDONLY : O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inheritable, 0);
  struct sigaction ignore = {};
  struct sigaction savedAction = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &savedAction);
  sigset_t usr1, savedMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &savedMask);

  // `sh -c` rather than a script file, which the shell would hold open itself. The directory that
  // the glob reads is open only while it expands, so `-e` drops it.
  const std::string got = run(commandOutput(
      "sh", {"-c",
             "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && printf '%s\\n' \"${f##*/}\"; done\n"
             "exec grep -E '^Sig(Blk|Ign):' /proc/self/status"}));

  ::pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
  ::sigaction(SIGPIPE, &savedAction, nullptr);
  ::close(inheritable);
  EXPECT_EQ(got, "0\n1\n2\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000");
}

TEST_F(CommandTest, OverTheLimitKillsTheGroupAndStopsReading) {
  // The grandchild holds stdout; the one in a session of its own escapes the group kill and would
  // hold the pipe open for its whole sleep.
  const std::string hang = script("hang",
                                  "sleep 30 & echo $! > \"$1/grandchild\"\n"
                                  "setsid sleep 30 & echo $! > \"$1/escaped\"\n"
                                  "echo $$ > \"$1/child\"\n"
                                  "printf partial\n"
                                  "sleep 30");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run(commandOutput(hang, {dir_}, 300ms)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);

  const pid_t child = readPid(dir_ + "/child");
  const pid_t grandchild = readPid(dir_ + "/grandchild");
  const pid_t escaped = readPid(dir_ + "/escaped");
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(isGone(child)) << "the child is left a zombie";
  EXPECT_TRUE(eventually([&] { return isDead(grandchild); }));
}

TEST_F(CommandTest, AtTheLimitNothingOfTheRunIsLeft) {
  // At the limit the child and everything in its group die, whatever state the child is in.
  // Each program writes the pid that must be gone to "$1/left", then holds stdout open.
  struct Case {
    const char* what;
    std::string body;
    bool needsPython;
  };
  const Case cases[] = {
      // A systemctl that leaves a background job behind: the child has exited (and, were it
      // reaped at once, its group could no longer be signalled safely).
      {"the child has ended, its background child holds stdout",
       "sleep 3600 & echo $! > \"$1/left\"\nprintf active", false},
      // Out of the group: only a signal to its own pid reaches it.
      {"the child has left its group",
       "echo $$ > \"$1/left\"\nexec python3 -c 'import os, time\n"
       "os.setpgid(0, os.getpgid(os.getppid()))\nprint(\"active\", flush=True)\ntime.sleep(3600)'",
       true},
  };
  const bool havePython = !lookPath("python3", std::getenv("PATH")).empty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsPython && !havePython) continue;
    fs::remove(dir_ + "/left");
    const std::string program = script("program", c.body);
    // A run that missed the process would wait for it to end: end it here, late, so that the
    // test fails rather than hangs.
    std::atomic<bool> done = false, rescued = false;
    std::thread watchdog([&] {
      for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(10ms);
      if (!done) rescued = ::kill(readPid(dir_ + "/left"), SIGKILL) == 0;
    });
    EXPECT_EQ(run(commandOutput(program, {dir_}, 300ms)), "");
    done = true;
    watchdog.join();
    EXPECT_FALSE(rescued) << "the run waited for a process that the kill at the limit missed";
    const pid_t left = readPid(dir_ + "/left");
    ASSERT_GT(left, 0);
    EXPECT_TRUE(eventually([&] { return isDead(left); }));
    ::kill(left, SIGKILL);  // when the test has failed
  }
}

asio::awaitable<void> runInto(std::optional<std::string>& result, std::string program,
                              std::vector<std::string> args,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt) {
  result = co_await commandOutput(std::move(program), std::move(args), limit);
}

TEST_F(CommandTest, AbandonedRunStillEndsAndIsReaped) {
  // The runner does not watch its caller: once started, a run goes on on its runner thread to
  // the program's end or to its limit, and the child is reaped either way.
  struct Case {
    const char* what;
    bool destroyContext;  // else the awaiting coroutine is cancelled through its slot
    std::optional<std::chrono::milliseconds> limit;
    const char* last;  // the program's last step, after its grandchild and its pid are out
  };
  const Case cases[] = {
      {"event loop destroyed, the limit ends it", true, 500ms, "sleep 30"},
      {"event loop destroyed, it ends by itself", true, std::nullopt, "sleep 0.5"},
      {"run cancelled, the limit ends it", false, 500ms, "sleep 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ + "/child");
    const std::string program = script("program",
                                       "sleep 30 & echo $! > \"$1/grandchild\"\n"
                                       "echo $$ > \"$1/child\"\n" +
                                           std::string(c.last));
    std::optional<std::string> result;
    {
      asio::io_context context;
      asio::cancellation_signal cancel;
      asio::co_spawn(context, runInto(result, program, {dir_}, c.limit),
                     asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      ASSERT_TRUE(eventually([&] {
        context.run_for(10ms);
        return readPid(dir_ + "/child") > 0;
      }));
      if (!c.destroyContext) {
        cancel.emit(asio::cancellation_type::terminal);
        context.run_for(15s);
        EXPECT_TRUE(context.stopped()) << "the run did not end at its limit";
        EXPECT_EQ(result, "");
      }
    }
    const pid_t child = readPid(dir_ + "/child");
    const pid_t grandchild = readPid(dir_ + "/grandchild");
    if (!c.limit && grandchild > 0) {
      // Nothing is over a limit, so no group kill comes: the background child, which holds
      // the output (and so keeps the run going, its child unreaped), ends here as it would by
      // itself after its 30 s, which is as long as the wait below.
      ::kill(grandchild, SIGKILL);
    }
    EXPECT_TRUE(eventually([&] { return isGone(child); })) << "the child is left a zombie";
    if (c.limit) {
      EXPECT_TRUE(eventually([&] { return isDead(grandchild); }));
    }
  }
}

TEST_F(CommandTest, ConcurrentRunsKeepTheirOwnResults) {
  // Each run must get its own child's output and status, however the threads interleave.
  constexpr int kRuns = 24;
  std::vector<std::optional<std::string>> results(kRuns);
  asio::io_context context;
  for (int i = 0; i < kRuns; ++i) {
    asio::co_spawn(context,
                   runInto(results[i], "sh",
                           {"-c", "printf 'run %s\\n' \"$1\"; exit \"$2\"", "sh", std::to_string(i),
                            i % 3 == 0 ? "1" : "0"}),
                   asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { context.run(); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    EXPECT_EQ(results[i], i % 3 == 0 ? "" : "run " + std::to_string(i)) << "run " << i;
  }
}

TEST_F(CommandTest, BeyondTheBoundRunsWaitTheirTurnInArrivalOrder) {
  // The first runs hold every slot until the test releases one; the runs after them wait, and
  // each freed slot must go to the oldest. Only one slot is ever free, so the queued runs start
  // one after another and the order of their lines is the order the runner started them in.
  // Queued run 0 ends at once, so its slot passes straight to run 1; runs 1 to 3 hold theirs
  // until released. Limits start only when a run does: run 0 waits well over its 300 ms limit
  // and must still succeed; the others' limit only ends a test that went wrong.
  const unsigned bound = build::kMaxChildren;
  constexpr unsigned kQueued = 4;
  const std::string held = dir_ + "/held", starts = dir_ + "/starts";
  const auto release = [&](const std::string& name) { std::ofstream(dir_ + "/release-" + name); };
  const std::string holdThenEnd = "until [ -e \"$2\" ]; do sleep 0.05; done";
  asio::io_context context;
  std::vector<std::optional<std::string>> holding(bound), queued(kQueued);
  for (unsigned i = 0; i < bound; ++i) {
    const std::string name = i == 0 ? "first" : "rest";
    asio::co_spawn(
        context,
        runInto(holding[i], "sh",
                {"-c", "echo >>\"$1\"; " + holdThenEnd, "sh", held, dir_ + "/release-" + name}),
        asio::detached);
  }
  for (unsigned i = 0; i < kQueued; ++i) {
    const std::string script = i == 0 ? "echo 0 >>\"$1\"; printf ok"
                                      : "echo \"$3\" >>\"$1\"; " + holdThenEnd + "; printf ok";
    asio::co_spawn(context,
                   runInto(queued[i], "sh",
                           {"-c", script, "sh", starts, dir_ + "/release-q" + std::to_string(i),
                            std::to_string(i)},
                           i == 0 ? 300ms : 60s),
                   asio::detached);
  }
  std::thread loop([&] { context.run(); });
  const auto lines = [&](const std::string& path) {
    const std::string text = readFile(path);
    return static_cast<unsigned>(std::count(text.begin(), text.end(), '\n'));
  };
  EXPECT_TRUE(eventually([&] { return lines(held) == bound; })) << "not every slot was held";
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(readFile(starts), "") << "a queued run started while every slot was held";
  release("first");
  std::string expected = "0\n";
  for (unsigned i = 1; i < kQueued; ++i) {
    expected += std::to_string(i) + "\n";
    EXPECT_TRUE(eventually([&] { return lines(starts) >= i + 1; })) << "queued run " << i;
    EXPECT_EQ(readFile(starts), expected) << "the freed slot went to a younger run";
    release("q" + std::to_string(i));
  }
  release("rest");
  loop.join();
  for (unsigned i = 0; i < bound; ++i) EXPECT_EQ(holding[i], "") << "holding run " << i;
  for (unsigned i = 0; i < kQueued; ++i) EXPECT_EQ(queued[i], "ok") << "queued run " << i;
  EXPECT_EQ(readFile(starts), "0\n1\n2\n3\n");
}

TEST_F(CommandTest, LookPath) {
  for (const char* d : {"a", "b", "c", "d/prog", "rel"}) fs::create_directories(dir_ + "/" + d);
  for (const char* p : {"a/prog", "b/prog", "rel/prog", "prog"}) script(p, "");
  std::ofstream(dir_ + "/c/prog") << "#!/bin/sh\n";  // not executable

  struct Case {
    const char* what;
    const char* name;
    const char* path;  // "@" stands for the test directory and a "/"
    const char* want;
  };
  const Case cases[] = {
      {"the first directory holding it decides", "prog", "@a:@b", "@a/prog"},
      {"a file without execute permission is passed over", "prog", "@c:@b", "@b/prog"},
      {"a directory of that name is passed over", "prog", "@d:@b", "@b/prog"},
      {"a missing directory is passed over", "prog", "@missing:@a", "@a/prog"},
      {"a relative directory without it is passed over", "prog", "missing:@a", "@a/prog"},
      {"a relative directory holding it fails the lookup", "prog", "rel:@a", ""},
      {"an empty entry is the working directory", "prog", ":@a", ""},
      {"an empty last entry too", "prog", "@c:", ""},
      {"held nowhere", "prog", "@c:@d", ""},
      {"no PATH at all", "prog", nullptr, ""},
      {"a name with a slash is used as it is", "rel/prog", "@a", "rel/prog"},
      {"even when nothing is there", "/nonexistent/prog", "@a", "/nonexistent/prog"},
  };
  const auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
      text.replace(at, 1, dir_ + "/");
    }
    return text;
  };
  const fs::path savedDir = fs::current_path();
  fs::current_path(dir_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = c.path ? expand(c.path) : "";
    EXPECT_EQ(lookPath(c.name, c.path ? path.c_str() : nullptr), expand(c.want));
  }
  fs::current_path(savedDir);
}

}  // namespace
}  // namespace kestrelane
