#include "worker_threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "json_decode.hpp"
#include "test_support.hpp"

namespace kestrelane {
namespace {

namespace asio = boost::asio;

// The stack size of the calling thread as the system reports it, or nullopt where this test
// knows no way to ask.
std::optional<std::size_t> currentStackSize() {
#if defined(__linux__)
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return std::nullopt;
  std::size_t size = 0;
  const int err = ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  if (err != 0) return std::nullopt;
  return size;
#elif defined(__APPLE__)
  return ::pthread_get_stacksize_np(::pthread_self());
#else
  return std::nullopt;
#endif
}

// Lets `count` tasks wait for one another, so that they prove they run on as many threads at
// once. Gives up after a while rather than hang when there are fewer threads.
class Rendezvous {
 public:
  explicit Rendezvous(std::size_t count) : left_(count) {}

  bool arriveAndWait() {
    std::unique_lock lock(mutex_);
    if (--left_ == 0) everyone_.notify_all();
    return everyone_.wait_for(lock, std::chrono::seconds(20), [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;  // guards left_
  std::condition_variable everyone_;
  std::size_t left_;
};

// Runs `task` on `pool`, giving its future; a job the pool drops unstarted breaks its promise.
template <class T>
std::future<T> postTo(WorkerPool& pool, std::packaged_task<T()> task) {
  struct Job final : PoolJob {
    explicit Job(std::packaged_task<T()> t) : task(std::move(t)) {}
    void run() noexcept override { task(); }
    void fail(std::exception_ptr) noexcept override {}
    std::packaged_task<T()> task;
  };
  std::future<T> result = task.get_future();
  pool.submit(std::make_unique<Job>(std::move(task)));
  return result;
}

struct Seen {
  bool metEveryone = false;
  std::optional<std::size_t> stackSize;
};

// Every pool thread has at least the named stack, and the pool runs as many threads as asked
// for: the tasks meet only if all of them run at once.
TEST(WorkerPool, EveryThreadHasTheStack) {
  for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(threads);
    WorkerPool pool(threads);
    Rendezvous rendezvous(threads);
    std::vector<std::future<Seen>> seen;
    for (std::size_t i = 0; i < threads; ++i) {
      seen.push_back(postTo(pool, std::packaged_task<Seen()>([&] {
                              return Seen{rendezvous.arriveAndWait(), currentStackSize()};
                            })));
    }
    for (auto& each : seen) {
      const Seen s = each.get();
      EXPECT_TRUE(s.metEveryone);
      if (!s.stackSize) GTEST_SKIP() << "no way to read a thread's stack size here";
      EXPECT_GE(*s.stackSize, kThreadStackSize);
    }
  }
}

TEST(WorkerThread, HasTheStack) {
  std::optional<std::size_t> size;
  WorkerThread([&] { size = currentStackSize(); }).join();
  if (!size) GTEST_SKIP() << "no way to read a thread's stack size here";
  EXPECT_GE(*size, kThreadStackSize);
}

// The deepest catalogue the decoder accepts, nesting under a key it ignores, decodes on a pool
// thread; under the sanitizers too, whose frames are larger.
TEST(WorkerPool, DecodesTheDeepestDocument) {
  constexpr std::size_t kDepth = 9'999;  // with the outer object, 10,000 levels
  const std::string text = "{\"ignored\":" + std::string(kDepth, '[') + std::string(kDepth, ']') +
                           R"(,"services":[{"key":"a"}]})";
  WorkerPool pool(1);
  auto decoded = postTo(
      pool, std::packaged_task<std::optional<std::string>()>([&]() -> std::optional<std::string> {
        auto r = decodePortalServicesWrapped(text);
        if (!r || !r->Services || r->Services->empty()) return std::nullopt;
        return r->Services->front().Key;
      }));
  EXPECT_EQ(decoded.get(), "a");
}

// Dropping a pool waits for the task that is running and drops the ones not yet started, as
// boost::asio::thread_pool does.
TEST(WorkerPool, DroppingJoinsRunningWork) {
  std::atomic<bool> finished = false;
  std::atomic<bool> laterRan = false;
  std::promise<void> started;
  {
    WorkerPool pool(1);
    postTo(pool, std::packaged_task<void()>([&] {
             started.set_value();
             // Long enough that a drop which did not wait would be seen.
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             finished = true;
           }));
    postTo(pool, std::packaged_task<void()>([&] { laterRan = true; }));
    started.get_future().wait();
  }
  EXPECT_TRUE(finished);
  EXPECT_FALSE(laterRan);
}

// The work runs on a pool thread; the coroutine that awaited it resumes on its own loop's thread
// with the result, a move-only one included.
asio::awaitable<void> awaitWorkOnPool(WorkerPool& pool) {
  const std::thread::id loop = std::this_thread::get_id();
  std::thread::id ranOn;
  auto work = [&ranOn]() noexcept {
    ranOn = std::this_thread::get_id();
    return std::make_unique<std::string>("done");
  };
  std::unique_ptr<std::string> result = co_await runOn(pool, work, asio::use_awaitable);
  EXPECT_EQ(*result, "done");
  EXPECT_NE(ranOn, loop);
  EXPECT_EQ(std::this_thread::get_id(), loop);
  // What the work throws is thrown here, on the caller's loop.
  auto failing = []() -> int { throw std::runtime_error("broken"); };
  try {
    co_await runOn(pool, failing, asio::use_awaitable);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken");
    EXPECT_EQ(std::this_thread::get_id(), loop);
  }
}

TEST(WorkerPool, RunOnComesBackToTheCallersLoop) {
  WorkerPool pool(2);
  testing_support::run(awaitWorkOnPool(pool));
}

// What became of the coroutines that awaited work on a pool.
struct Awaiters {
  std::atomic<int> resumed = 0;
  std::atomic<int> framesGone = 0;
};

struct CountsItsEnd {
  Awaiters* awaiters;
  ~CountsItsEnd() { ++awaiters->framesGone; }
};

template <class Work>
asio::awaitable<void> awaitAndCount(WorkerPool* pool, Work work, Awaiters* awaiters) {
  const CountsItsEnd end{awaiters};
  const std::string result = co_await runOn(*pool, std::move(work), asio::use_awaitable);
  ++awaiters->resumed;
}

// A caller's loop may go while its work runs on the pool (a reset writing its files) or waits
// there for a thread (a catalogue read beyond the bound): the awaiting coroutines go with the
// loop, and the work, run to its end later, hands its result to no one. The sanitizer builds see
// any touch of the destroyed loop.
TEST(WorkerPool, TheCallersLoopMayGoMidRun) {
  WorkerPool pool(1);
  Awaiters awaiters;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstRan = false;
  std::atomic<bool> secondRan = false;
  {
    asio::io_context loop;
    auto first = [&started, released, &firstRan] {
      started.set_value();
      released.wait();
      firstRan = true;
      return std::string(1 << 16, 'x');
    };
    auto second = [&secondRan] {
      secondRan = true;
      return std::string("queued");
    };
    asio::co_spawn(loop, awaitAndCount(&pool, first, &awaiters), asio::detached);
    asio::co_spawn(loop, awaitAndCount(&pool, second, &awaiters), asio::detached);
    loop.poll();  // both coroutines hand their work to the pool and wait
    started.get_future().wait();
    EXPECT_EQ(awaiters.framesGone, 0);
  }
  EXPECT_EQ(awaiters.framesGone, 2);
  release.set_value();
  // Behind the two in arrival order, a caller whose loop stays gets its result.
  auto third = [] { return std::string("third"); };
  EXPECT_EQ(
      testing_support::run([](WorkerPool* p, decltype(third) work) -> asio::awaitable<std::string> {
        co_return co_await runOn(*p, std::move(work), asio::use_awaitable);
      }(&pool, third)),
      "third");
  EXPECT_TRUE(firstRan);
  EXPECT_TRUE(secondRan);
  EXPECT_EQ(awaiters.resumed, 0);
}

// A thread that ended after its idle lifetime leaves room for a new one: the pool still serves.
TEST(WorkerPool, ServesAgainAfterItsThreadsEnded) {
  WorkerPool pool(2, std::chrono::milliseconds(1));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto work = [round] { return round; };
    EXPECT_EQ(testing_support::run([](WorkerPool* p, decltype(work) w) -> asio::awaitable<int> {
                co_return co_await runOn(*p, std::move(w), asio::use_awaitable);
              }(&pool, work)),
              round);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely ended by now
  }
}

}  // namespace
}  // namespace kestrelane
