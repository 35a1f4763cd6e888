/*
 * Checks the ordered list of restart targets and the lock that resets share between threads and
 * coroutines. The lock test passes ownership from the test thread to a coroutine on an event loop
 * and then to a second thread, with atomic flags reporting who holds it.
 */
#include "restart.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kestrelane {
namespace {

TEST(RestartTargetsTest, EightJobsInOrder) {
  // A target is "gui/", the number, a slash, the prefix, a dot and the job name; comparing vectors
  // fixes the order too.
  EXPECT_EQ(
      restartTargets(501, "dev.kestrelane"),
      (std::vector<std::string>{"gui/501/dev.kestrelane.litellm", "gui/501/dev.kestrelane.openclaw",
                                "gui/501/dev.kestrelane.hermes", "gui/501/dev.kestrelane.vault",
                                "gui/501/dev.kestrelane.bridge", "gui/501/dev.kestrelane.qmd",
                                "gui/501/dev.kestrelane.api", "gui/501/dev.kestrelane.console"}));
}

TEST(ResetExclusionTest, ATaskWaitsWithoutBlockingItsLoopAndHandsBackToThreads) {
  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  ResetExclusion exclusion;
  asio::io_context loop;
  std::atomic<bool> taskHolds = false;
  std::atomic<bool> release = false;
  std::atomic<int> ticks = 0;

  exclusion.lock();  // a reset holds it
  asio::co_spawn(
      loop,
      [](ResetExclusion* e, std::atomic<bool>* holds,
         std::atomic<bool>* done) -> asio::awaitable<void> {
        // The lock lives in the coroutine's frame and is released when the coroutine ends, after
        // the loop below sees the flag.
        const std::unique_lock<ResetExclusion> held = co_await e->asyncLock();
        *holds = true;
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!*done) {
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }(&exclusion, &taskHolds, &release),
      asio::detached);
  // While the task waits, its loop goes on serving other work.
  asio::co_spawn(
      loop,
      [](std::atomic<int>* count, std::atomic<bool>* done) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!*done) {
          ++*count;
          timer.expires_after(1ms);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }(&ticks, &release),
      asio::detached);
  // Started after both spawns, since run() returns at once when the loop has no work.
  std::thread runner([&] { loop.run(); });
  while (ticks < 20) std::this_thread::sleep_for(1ms);
  // Not a fatal check: returning early would destroy a joinable thread and end the program.
  EXPECT_FALSE(taskHolds);
  exclusion.unlock();  // handed to the waiting task
  while (!taskHolds) std::this_thread::sleep_for(1ms);

  // Now a reset on a thread waits for the task to let go.
  std::atomic<bool> threadHolds = false;
  std::thread reset([&] {
    exclusion.lock();
    threadHolds = true;
    exclusion.unlock();
  });
  // Gives the thread time to reach lock(); a slow start cannot fail the next check.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(threadHolds);
  // Ends both coroutines, which frees the lock for the thread and lets run() return, so both joins
  // can finish.
  release = true;
  reset.join();
  EXPECT_TRUE(threadHolds);
  runner.join();
}

}  // namespace
}  // namespace kestrelane
