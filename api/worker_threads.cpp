#include "worker_threads.hpp"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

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

WorkerPool::WorkerPool(std::size_t threads)
    // A hint of 1 lets the scheduler skip work that only several runners need, as
    // boost::asio::thread_pool does for one thread; posting from other threads stays safe.
    : size_(threads),
      context_(threads == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_SAFE),
      idle_(context_.get_executor()) {}

boost::asio::io_context::executor_type WorkerPool::executor() {
  if (!started_.load(std::memory_order_acquire)) start();
  return context_.get_executor();
}

void WorkerPool::start() {
  const std::lock_guard lock(starting_);
  if (started_.load(std::memory_order_relaxed)) return;
  threads_.reserve(size_);
  while (threads_.size() < size_) {
    try {
      threads_.emplace_back([this] { context_.run(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for still serve; none at all cannot.
      if (threads_.empty()) throw;
      break;
    }
  }
  started_.store(true, std::memory_order_release);
}

WorkerPool::~WorkerPool() {
  context_.stop();
  idle_.reset();
  threads_.clear();
}

}  // namespace kestrelane
