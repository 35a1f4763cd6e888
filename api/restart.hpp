// What follows a token reset: the mutual exclusion that resets share with the restart task, and
// the task that restarts the launchd jobs holding the old token, this process among them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelane {

// The mutual exclusion that resets share. A reset holds it on the thread that runs resets; the
// restart task holds it across the one command that restarts this process, which it awaits on an
// event loop. Neither a std::mutex (unlocked only by the thread that locked it) nor a blocking
// wait on a pool thread serves the restart task, so it waits on a timer of its own loop and the
// exclusion is handed to it directly when released.
class ResetExclusion {
 public:
  // Blocks until the exclusion is free: call it only where blocking is allowed.
  void lock();
  void unlock();
  // Takes the exclusion without blocking the event loop of the calling coroutine, whose executor
  // must run on one thread (an event loop does). Waiting coroutines are served before blocked
  // threads.
  boost::asio::awaitable<std::unique_lock<ResetExclusion>> asyncLock();

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  // Guards `held_` and `waiters_`.
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
  std::deque<Waiter> waiters_;
};

// The launchd target of each job that a reset restarts, in order: "gui/UID/PREFIX.SUFFIX".
std::vector<std::string> restartTargets(unsigned uid, std::string_view labelPrefix);

// Waits a second, then restarts each job of restartTargets in order, this process's own under
// `exclusion`. Its arguments are taken by value: the task is detached and outlives the reset that
// started it.
boost::asio::awaitable<void> restartTask(std::shared_ptr<ResetExclusion> exclusion);

}  // namespace kestrelane
