// Threads of our own with a stack size we choose. A thread that may decode JSON needs a deep
// stack: the decoder recurses once per nesting level, and a document may nest 10,000 levels,
// about 1.5 MB of stack in a release build and more under the sanitizers. Linux gives a new
// thread 8 MiB by default, but macOS gives a secondary thread 512 KiB, and RLIMIT_STACK, which
// sets the Linux default, may be lower where the service runs. So every thread that runs an
// event loop or a pool that decodes is started here, with kThreadStackSize, on every system.
#pragma once

#include <pthread.h>

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrelane {

// The stack of every thread started here: room for the decoder's deepest document several times
// over, sanitizer builds included. Untouched pages of it cost no memory.
inline constexpr std::size_t kThreadStackSize = std::size_t{8} << 20;

// A running thread with a kThreadStackSize stack, joined when it is dropped. An exception that
// leaves `body` ends the process, as it does for std::thread.
class WorkerThread {
 public:
  // Throws std::system_error when the thread cannot be started.
  explicit WorkerThread(std::function<void()> body);
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread();

  // Waits for the body to return; does nothing the second time.
  void join();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// A fixed number of WorkerThreads running one io_context, in place of boost::asio::thread_pool.
// The threads start when the pool's executor is first asked for, so that a pool the process never
// uses costs it no threads. Dropping the pool stops it: handlers that are running finish, the
// threads are joined, and work not yet started is destroyed without running.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Starts the threads the first time. Throws std::system_error when none can be started then;
  // a later call tries again.
  boost::asio::io_context::executor_type executor();

 private:
  void start();

  const std::size_t size_;
  boost::asio::io_context context_;
  // Keeps run() going while the pool has nothing to do.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle_;
  std::atomic<bool> started_{false};
  std::mutex starting_;  // guards threads_ while they start
  std::vector<WorkerThread> threads_;
};

// Calls `work()` on `pool` and completes with what it gave, or with the exception it threw, on
// the executor of the completion handler (for a coroutine, the event loop it runs on; the
// exception is rethrown there). A pool that cannot start a thread completes the same way, with
// the std::system_error of the failed start, and `work` does not run. Lighter than co_spawn onto
// the pool: one handler posted each way, no coroutine frame of its own. The result type must be
// default-constructible.
template <class Work, class CompletionToken>
auto runOn(WorkerPool& pool, Work work, CompletionToken&& token) {
  using Result = std::invoke_result_t<Work&>;
  return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, Result)>(
      [&pool](auto handler, Work job) {
        // The caller's loop keeps running until the result is back.
        auto home = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        std::optional<boost::asio::io_context::executor_type> target;
        try {
          target.emplace(pool.executor());
        } catch (const std::system_error&) {
          // Thrown here it would leave the event loop's run() and end the process.
          auto executor = home.get_executor();
          boost::asio::post(
              executor, [handler = std::move(handler), error = std::current_exception()]() mutable {
                std::move(handler)(error, Result{});
              });
          return;
        }
        boost::asio::post(*target, [handler = std::move(handler), home = std::move(home),
                                    job = std::move(job)]() mutable {
          std::exception_ptr error;
          Result result{};
          try {
            result = job();
          } catch (...) {
            error = std::current_exception();
          }
          auto executor = home.get_executor();
          boost::asio::post(executor, [handler = std::move(handler), error,
                                       result = std::move(result)]() mutable {
            std::move(handler)(error, std::move(result));
          });
        });
      },
      token, std::move(work));
}

}  // namespace kestrelane
