#include "restart.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <optional>

#include "asio_tokens.hpp"
#include "build_config.hpp"
#include "outside.hpp"

namespace kestrelane {

namespace asio = boost::asio;

namespace {

// The launchd jobs restarted after a reset, in order; "api" is this program itself.
constexpr std::string_view kRestartJobs[] = {"litellm", "openclaw", "hermes", "vault",
                                             "bridge",  "qmd",      "api",    "console"};
constexpr std::size_t kOwnJob = 6;
static_assert(kRestartJobs[kOwnJob] == "api");

}  // namespace

std::vector<std::string> restartTargets(unsigned uid, std::string_view labelPrefix) {
  const std::string domain = "gui/" + std::to_string(uid);
  std::vector<std::string> targets;
  for (std::string_view job : kRestartJobs) {
    targets.push_back(domain + "/" + std::string(labelPrefix) + "." + std::string(job));
  }
  return targets;
}

asio::awaitable<void> restartTask(std::shared_ptr<ResetExclusion> exclusion) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::seconds(1));
  co_await timer.async_wait(kUseTuple);
  const std::vector<std::string> targets = restartTargets(::getuid(), build::kLabelPrefix);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Results are ignored, and no time limit applies: one of these restarts this process. They
    // wait under a bound of their own, which the probes' commands never wait for.
    std::vector<std::string> args{"kickstart", "-k", targets[i]};
    if (i != kOwnJob) {
      co_await commandOutput("launchctl", std::move(args), std::nullopt, CommandKind::restart);
      continue;
    }
    // When this command restarts this very process, no reset may be between its file writes
    // and its reply: the files would hold a token that no client ever received.
    const std::unique_lock<ResetExclusion> held = co_await exclusion->asyncLock();
    co_await commandOutput("launchctl", std::move(args), std::nullopt, CommandKind::restart);
  }
}

void ResetExclusion::lock() {
  std::unique_lock lock(mutex_);
  released_.wait(lock, [this] { return !held_; });
  held_ = true;
}

void ResetExclusion::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    lock.unlock();
    released_.notify_one();
    return;
  }
  // Handed over while still held: nobody can take it in between.
  Waiter next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  // The timer is touched only on its own loop. An expiry in the past also completes a wait that
  // begins after this runs.
  asio::post(next.executor, [timer = std::move(next.timer)] {
    timer->expires_at(asio::steady_timer::time_point::min());
  });
}

asio::awaitable<std::unique_lock<ResetExclusion>> ResetExclusion::asyncLock() {
  const auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  bool waiting = false;
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back({executor, timer});
      waiting = true;
    } else {
      held_ = true;
    }
  }
  while (waiting && timer->expiry() != asio::steady_timer::time_point::min()) {
    co_await timer->async_wait(kUseTuple);
  }
  co_return std::unique_lock<ResetExclusion>(*this, std::adopt_lock);
}

}  // namespace kestrelane
