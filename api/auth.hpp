// Access tokens: loading at start, finding a request's token, matching it, and the reset that
// puts a fresh token in front of the list and stores it in the token files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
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
  explicit AuthConfig(TokenList tokens)
      : tokens_(std::make_shared<const TokenList>(std::move(tokens))) {}
  AuthConfig(const AuthConfig&) = delete;
  AuthConfig& operator=(const AuthConfig&) = delete;

  std::shared_ptr<const TokenList> snapshot() const;
  bool Required() const { return !snapshot()->empty(); }
  bool Authorize(const Request& request) const;
  static bool Authorize(const TokenList& tokens, std::string_view presented);

  // Checks `currentToken` against the list, writes a new token to the token files and puts it
  // in front of the list, then starts the restart task on `restartExecutor`. Blocks on file
  // writes: call it off the event loops.
  ResetOutcome ResetAuthToken(std::string_view currentToken,
                              const boost::asio::any_io_executor& restartExecutor);

 private:
  // Guards the pointer `tokens_` only; the list behind it never changes.
  mutable std::mutex listMutex_;
  std::shared_ptr<const TokenList> tokens_;
  // Held by a reset from the match of the current token to the installation of the new list,
  // file writes included, so that resets take effect one after the other.
  std::mutex resetMutex_;
};

// The launchd target of each job that a reset restarts, in order: "gui/UID/PREFIX.SUFFIX".
std::vector<std::string> restartTargets(unsigned uid, std::string_view labelPrefix);

}  // namespace kestrelane
