// Threads of our own with a stack size we choose. A thread that may decode JSON needs a deep
// stack: the decoder recurses once per nesting level, and a document may nest 10,000 levels,
// about 1.5 MB of stack in a release build and more under the sanitizers. Linux gives a new
// thread 8 MiB by default, but macOS gives a secondary thread 512 KiB, and RLIMIT_STACK, which
// sets the Linux default, may be lower where the service runs. So every thread that runs an
// event loop or a pool that decodes is started here, with kThreadStackSize, on every system.
#pragma once

#include <pthread.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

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
  // Lets the thread end by itself: for a body that ends its own thread.
  void detach();

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// One piece of work for a WorkerPool.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  // On a pool thread.
  virtual void run() noexcept = 0;
  // Instead of run(), when no thread can take the job (`why` is the std::system_error of the
  // failed start) or the pool is dropped before the job started.
  virtual void fail(std::exception_ptr why) noexcept = 0;
};

// How long a pool thread waits for work before it ends.
inline constexpr std::chrono::seconds kPoolIdleLifetime{30};

// Up to `maxThreads` WorkerThreads that run jobs one at a time each, in arrival order: the bound
// is how many jobs of the pool run at once across the process, and the jobs beyond it wait their
// turn. A thread starts when a job finds none idle, and ends after `idleLifetime` without work, so
// a pool the process does not use holds no thread. A job that arrives when no thread runs and none
// can be started fails alone, with the failed start's std::system_error; the next job tries again.
// Dropping the pool waits for the jobs that are running, joins the threads and fails the jobs not
// yet started.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads,
                      std::chrono::steady_clock::duration idleLifetime = kPoolIdleLifetime);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void submit(std::unique_ptr<PoolJob> job);

 private:
  using Slot = std::list<std::optional<WorkerThread>>::iterator;
  void work(Slot self);

  const std::size_t maxThreads_;
  const std::chrono::steady_clock::duration idleLifetime_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable ready_;
  std::deque<std::unique_ptr<PoolJob>> queue_;
  std::list<std::optional<WorkerThread>> threads_;  // started and not ended
  std::size_t idle_ = 0;                            // of those, waiting for a job
  bool stopping_ = false;
};

namespace detail {

class CallerLoop;

// The caller's side of one run of runOn: its completion handler until the result is handed
// over, and the work that keeps the caller's event loop running meanwhile.
struct Waiter {
  virtual ~Waiter() = default;
  // Under `mutex`: gives up the handler, for destruction outside the locks, and the work.
  virtual std::shared_ptr<void> drop() = 0;

  std::mutex mutex;  // guards the handler and the work: a pool thread and the loop's shutdown race
  CallerLoop* loop = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator position;
};

// The runs awaited on one execution context. When that context is destroyed with runs still
// going or queued, it drops their handlers here, so that a pool thread that finishes later
// touches nothing of the context: it finds the handler gone and throws the result away.
class CallerLoop final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit CallerLoop(boost::asio::execution_context& context) : service(context) {}
  void add(const std::shared_ptr<Waiter>& waiter);
  // On the caller's event loop, as the result is delivered.
  void remove(Waiter& waiter);

 private:
  void shutdown() override;

  std::mutex mutex_;  // guards waiting_
  std::list<std::shared_ptr<Waiter>> waiting_;
};

template <class CallerHandler>
struct HandlerWaiter final : Waiter {
  HandlerWaiter(CallerHandler h, boost::asio::any_io_executor w)
      : handler(std::move(h)), work(std::move(w)) {}

  std::shared_ptr<void> drop() override {
    std::shared_ptr<void> dropped;
    if (handler) dropped = std::make_shared<CallerHandler>(std::move(*handler));
    handler.reset();
    work = boost::asio::any_io_executor();
    return dropped;
  }

  std::optional<CallerHandler> handler;
  boost::asio::any_io_executor work;  // tracks work on the caller's context
};

// Registers the handler with the context of its executor.
template <class CallerHandler>
std::shared_ptr<HandlerWaiter<CallerHandler>> awaitOnCallersLoop(CallerHandler handler) {
  const auto executor = boost::asio::get_associated_executor(handler);
  boost::asio::any_io_executor work =
      boost::asio::prefer(executor, boost::asio::execution::outstanding_work.tracked);
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  auto waiter = std::make_shared<HandlerWaiter<CallerHandler>>(std::move(handler), std::move(work));
  boost::asio::use_service<CallerLoop>(context).add(waiter);
  return waiter;
}

// From a pool thread: hands the outcome to the caller's event loop, unless that is gone.
template <class CallerHandler, class Result>
void deliver(const std::shared_ptr<HandlerWaiter<CallerHandler>>& waiter, std::exception_ptr error,
             Result result) {
  std::lock_guard lock(waiter->mutex);
  if (!waiter->handler) return;
  // Posted under the lock: the context's shutdown takes it too, so it cannot begin between the
  // check and the post. The work is let go of under the lock as well, and the posted handler
  // takes the lock before anything else: so the caller's loop can neither run out of work and
  // return while this thread is still in the post, nor run the handler, finish and have its
  // context destroyed while this thread still holds that context's work.
  // The outcome moves on whole: this thread keeps no share of an exception the caller reads.
  boost::asio::post(waiter->work, [waiter, handler = std::move(*waiter->handler),
                                   error = std::move(error), result = std::move(result)]() mutable {
    { const std::lock_guard delivered(waiter->mutex); }
    waiter->loop->remove(*waiter);
    std::move(handler)(error, std::move(result));
  });
  waiter->handler.reset();
  waiter->work = boost::asio::any_io_executor();
}

template <class Work, class CallerHandler, class Result>
class RunJob final : public PoolJob {
 public:
  RunJob(Work work, std::shared_ptr<HandlerWaiter<CallerHandler>> waiter)
      : work_(std::move(work)), waiter_(std::move(waiter)) {}

  void run() noexcept override {
    std::exception_ptr error;
    Result result{};
    try {
      result = work_();
    } catch (...) {
      error = std::current_exception();
    }
    deliver(waiter_, std::move(error), std::move(result));
  }

  void fail(std::exception_ptr why) noexcept override {
    deliver(waiter_, std::move(why), Result{});
  }

 private:
  Work work_;
  std::shared_ptr<HandlerWaiter<CallerHandler>> waiter_;
};

}  // namespace detail

// Calls `work()` on `pool` and completes with what it gave, or with the exception it threw, on
// the executor of the completion handler (for a coroutine, the event loop it runs on; the
// exception is rethrown there). A job that gets no thread, or that the pool drops unstarted,
// completes the same way with the reason, and `work` does not run. When the caller's execution
// context is destroyed first, its handler goes with it, and the work, still run to its end (or
// dropped with the pool), hands its result to no one: the work must own what it uses. The
// result type must be default-constructible.
template <class Work, class CompletionToken>
auto runOn(WorkerPool& pool, Work work, CompletionToken&& token) {
  using Result = std::invoke_result_t<Work&>;
  return boost::asio::async_initiate<CompletionToken, void(std::exception_ptr, Result)>(
      [&pool](auto handler, Work job) {
        using CallerHandler = decltype(handler);
        auto waiter = detail::awaitOnCallersLoop(std::move(handler));
        pool.submit(std::make_unique<detail::RunJob<Work, CallerHandler, Result>>(
            std::move(job), std::move(waiter)));
      },
      token, std::move(work));
}

}  // namespace kestrelane
