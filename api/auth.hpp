// Access tokens: loading at start, finding a request's token, matching it, and the reset that
// puts a fresh token in front of the list and stores it in the token files.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http_message.hpp"
#include "restart.hpp"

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

// The accepted token list. The list itself is immutable; a reset installs a new one whole, so
// a reader's snapshot is always one complete list.
class AuthConfig {
 public:
  explicit AuthConfig(TokenList tokens);
  // Hands a record to its owner while it is built at start, before any request reads it or any
  // reset runs: the new record takes the list and the reset exclusion, under a number of its own.
  AuthConfig(AuthConfig&& other);
  AuthConfig& operator=(AuthConfig&&) = delete;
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

// The token configuration of the process: the list from loadAuthTokens.
AuthConfig NewAuthConfig();

}  // namespace kestrelane
