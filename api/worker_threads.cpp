#include "worker_threads.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrelane {

namespace {

void* runBody(void* arg) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
  pthread_attr_t attr;
  int err = ::pthread_attr_init(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "pthread_attr_init");
  err = ::pthread_attr_setstacksize(&attr, kThreadStackSize);
  if (err == 0) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    err = ::pthread_create(&thread_, &attr, runBody, owned.get());
    // On success the thread owns the body and frees it.
    if (err == 0) owned.release();
  }
  ::pthread_attr_destroy(&attr);
  if (err != 0) throw std::system_error(err, std::generic_category(), "thread");
  joinable_ = true;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_join(thread_, nullptr);
}

void WorkerThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  ::pthread_detach(thread_);
}

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::steady_clock::duration idleLifetime)
    : maxThreads_(maxThreads), idleLifetime_(idleLifetime) {}

void WorkerPool::submit(std::unique_ptr<PoolJob> job) {
  std::unique_ptr<PoolJob> failed;
  std::exception_ptr why;
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
      const Slot slot = threads_.emplace(threads_.end());
      try {
        // The thread takes the lock before it looks at its slot, which is filled by then.
        slot->emplace([this, slot] { work(slot); });
      } catch (const std::system_error&) {
        threads_.erase(slot);
        why = std::current_exception();
      }
    }
    if (threads_.empty()) {
      // No thread could be started and none is running: this job, the only one queued, cannot
      // run. The jobs before it met the same fate or a running thread.
      failed = std::move(queue_.front());
      queue_.pop_front();
    } else if (idle_ > 0) {
      ready_.notify_one();
    }
  }
  if (failed) failed->fail(std::move(why));
}

void WorkerPool::work(Slot self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (queue_.empty()) {
      ++idle_;
      const bool woken =
          ready_.wait_for(lock, idleLifetime_, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;  // the pool joins this thread
      if (!woken) {
        // Ends on its own: from here on the thread touches nothing of the pool.
        WorkerThread me = std::move(**self);
        threads_.erase(self);
        lock.unlock();
        me.detach();
        return;
      }
    }
    std::unique_ptr<PoolJob> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
  }
}

WorkerPool::~WorkerPool() {
  std::deque<std::unique_ptr<PoolJob>> dropped;
  std::list<std::optional<WorkerThread>> threads;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  ready_.notify_all();
  // An exception of its own for each: their callers may read them on other threads.
  for (const auto& job : dropped) {
    job->fail(std::make_exception_ptr(
        std::system_error(std::make_error_code(std::errc::operation_canceled), "pool stopped")));
  }
  threads.clear();  // joins them, each once its job is done
}

namespace detail {

void CallerLoop::add(const std::shared_ptr<Waiter>& waiter) {
  waiter->loop = this;
  const std::lock_guard lock(mutex_);
  waiter->position = waiting_.insert(waiting_.end(), waiter);
}

void CallerLoop::remove(Waiter& waiter) {
  const std::lock_guard lock(mutex_);
  waiting_.erase(waiter.position);
}

void CallerLoop::shutdown() {
  std::list<std::shared_ptr<Waiter>> waiting;
  {
    const std::lock_guard lock(mutex_);
    waiting.swap(waiting_);
  }
  // Destroyed outside the locks: a handler owns coroutine frames, whose destruction may reach
  // other runs' waiters.
  std::vector<std::shared_ptr<void>> dropped;
  for (const auto& waiter : waiting) {
    const std::lock_guard lock(waiter->mutex);
    dropped.push_back(waiter->drop());
  }
}

}  // namespace detail

}  // namespace kestrelane
