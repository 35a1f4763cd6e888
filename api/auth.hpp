// Access tokens: loading at start, finding a request's token, matching it, and the reset that
// puts a fresh token in front of the list and stores it in the token files.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http_server.hpp"

namespace kestrelane {

using TokenList = std::vector<std::string>;

// The token variables, in load order.
inline constexpr const char* kTokenVariables[] = {
    "ORVELLANE_AUTH_TOKEN", "KESTRELANE_CONSOLE_AUTH_TOKEN", "QUILLFERN_BRIDGE_AUTH_TOKEN",
    "BRIDGE_AUTH_TOKEN",    "BRIDGE_REVIEW_AUTH_TOKEN",      "INTERNAL_SERVICE_TOKEN",
};

// The two token files below a home directory: the home token file, then the config token file.
std::string homeTokenFile(const std::string& home);
std::string configTokenFile(const std::string& home);

// Removes what an interrupted write of the token files below `home` left behind.
void removeInterruptedTokenWrites(const std::string& home);

// The trimmed content of a file, or empty text when it cannot be read.
std::string readTokenFile(const std::string& path);

// The token list from the variables and, when HOME is usable, both token files: trimmed, empty
// ones skipped, the first occurrence of each token kept.
TokenList loadAuthTokens();
// The same rule over given candidates, for callers that already hold them.
TokenList uniqueTrimmedTokens(const std::vector<std::string>& candidates);

// The token a request presents, trimmed; empty when none. Authorization decides when it holds
// anything ("Bearer " in any case is stripped); else X-Bridge-Token; else X-Kestrelane-Token.
std::string requestToken(std::string_view authorization, std::string_view bridgeToken,
                         std::string_view kestrelaneToken);
std::string requestToken(const Request& request);

// Equality whose time depends only on the lengths, not on where the texts differ.
bool constantTimeTokenEqual(std::string_view presented, std::string_view configured);

// 32 bytes from the kernel's secure random source in standard Base64 (44 characters). Ends the
// process when the source fails.
std::string generateNewToken();

std::string base64Encode(std::string_view bytes);

// The outcome of a reset: the new token, or the refusal's text.
struct ResetOutcome {
  std::optional<std::string> token;
  std::string error;
};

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

// The accepted token list. The list itself is immutable; a reset installs a new one whole, so
// a reader's snapshot is always one complete list.
class AuthConfig {
 public:
  explicit AuthConfig(TokenList tokens);
  AuthConfig(const AuthConfig&) = delete;
  AuthConfig& operator=(const AuthConfig&) = delete;

  // The installed list, taken under the list mutex.
  std::shared_ptr<const TokenList> snapshot() const;
  // The installed list as this thread last saw it, refreshed under the list mutex only when a
  // reset installed another one since. The reference stays valid until this thread calls again;
  // use it without suspending in between.
  const TokenList& current() const;
  bool Required() const { return !current().empty(); }
  bool Authorize(const Request& request) const;
  static bool Authorize(const TokenList& tokens, std::string_view presented);

  // Checks `currentToken` against the list, writes a new token to the token files and puts it
  // in front of the list, then starts the restart task on `restartExecutor`, an event loop.
  // Blocks on file writes and on the reset exclusion: call it off the event loops.
  ResetOutcome ResetAuthToken(std::string_view currentToken,
                              const boost::asio::any_io_executor& restartExecutor);

 private:
  // Guards the pointer `tokens_` and its `generation_` as a pair; the list behind it never
  // changes.
  mutable std::mutex listMutex_;
  std::shared_ptr<const TokenList> tokens_;
  // Names the installed list, unique over the whole process, so that a thread's copy of an
  // older list (or of another AuthConfig's) is never mistaken for the current one. Written
  // under `listMutex_`; read without it to decide whether a thread's copy is stale.
  std::atomic<std::uint64_t> generation_;
  // Held by a reset from the match of the current token to the installation of the new list,
  // file writes included, so that resets take effect one after the other; shared with the
  // restart tasks, which may outlive a reset.
  std::shared_ptr<ResetExclusion> resetExclusion_ = std::make_shared<ResetExclusion>();
};

// The launchd target of each job that a reset restarts, in order: "gui/UID/PREFIX.SUFFIX".
std::vector<std::string> restartTargets(unsigned uid, std::string_view labelPrefix);

}  // namespace kestrelane
