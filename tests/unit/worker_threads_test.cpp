#include "worker_threads.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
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
      seen.push_back(asio::post(pool.executor(), std::packaged_task<Seen()>([&] {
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
  auto decoded = asio::post(pool.executor(), std::packaged_task<std::optional<std::string>()>(
                                                 [&]() -> std::optional<std::string> {
                                                   auto r = decodePortalServicesWrapped(text);
                                                   if (!r || !r->Services || r->Services->empty())
                                                     return std::nullopt;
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
    asio::post(pool.executor(), [&] {
      started.set_value();
      // Long enough that a drop which did not wait would be seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
    asio::post(pool.executor(), [&] { laterRan = true; });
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

}  // namespace
}  // namespace kestrelane
