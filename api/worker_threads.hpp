// Threads of our own with a stack size we choose. A thread that may decode JSON needs a deep
// stack: the decoder recurses once per nesting level, and a document may nest 10,000 levels,
// about 1.5 MB of stack in a release build and more under the sanitizers. Linux gives a new
// thread 8 MiB by default, but macOS gives a secondary thread 512 KiB, and RLIMIT_STACK, which
// sets the Linux default, may be lower where the service runs. So every thread that runs an
// event loop or a pool that decodes is started here, with kThreadStackSize, on every system.
#pragma once

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <optional>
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
// Dropping the pool stops it: handlers that are running finish, the threads are joined, and work
// not yet started is destroyed without running.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  boost::asio::io_context::executor_type executor() noexcept { return context_.get_executor(); }

 private:
  boost::asio::io_context context_;
  // Keeps run() going while the pool has nothing to do.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> idle_;
  std::vector<WorkerThread> threads_;
};

}  // namespace kestrelane
