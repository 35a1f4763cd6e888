#include "auth.hpp"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>

#include "build_config.hpp"
#include "command.hpp"
#include "files.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace kestrelane {

namespace asio = boost::asio;

namespace {

// The launchd jobs restarted after a reset, in order; "api" is this program itself.
constexpr std::string_view kRestartJobs[] = {"litellm", "openclaw", "hermes", "vault",
                                             "bridge",  "qmd",      "api",    "console"};

asio::awaitable<void> restartTask() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (const std::string& target : restartTargets(::getuid(), build::kLabelPrefix)) {
    // Results are ignored, and no time limit applies: one of these restarts this process.
    std::vector<std::string> args{"kickstart", "-k", target};
    co_await commandOutput("launchctl", std::move(args), std::nullopt);
  }
}

}  // namespace

std::string homeTokenFile(const std::string& home) {
  return joinPath({home, ".orvellane_auth_token"});
}

std::string configTokenFile(const std::string& home) {
  return joinPath({home, ".config", "kestrelane", "auth-token"});
}

std::string readTokenFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return {};
  return std::string(trimSpace(*content));
}

TokenList uniqueTrimmedTokens(const std::vector<std::string>& candidates) {
  TokenList tokens;
  for (const std::string& candidate : candidates) {
    const std::string_view token = trimSpace(candidate);
    if (token.empty()) continue;
    bool seen = false;
    for (const std::string& t : tokens) seen = seen || t == token;
    if (!seen) tokens.emplace_back(token);
  }
  return tokens;
}

TokenList loadAuthTokens() {
  std::vector<std::string> candidates;
  for (const char* name : kTokenVariables) {
    const char* value = std::getenv(name);
    candidates.emplace_back(value ? value : "");
  }
  if (auto home = homeDirectory()) {
    candidates.push_back(readTokenFile(homeTokenFile(*home)));
    candidates.push_back(readTokenFile(configTokenFile(*home)));
  }
  return uniqueTrimmedTokens(candidates);
}

std::string requestToken(std::string_view authorization, std::string_view bridgeToken,
                         std::string_view kestrelaneToken) {
  const std::string_view auth = trimSpace(authorization);
  if (auth.size() > 7 && equalFoldAscii(auth.substr(0, 7), "Bearer ")) {
    return std::string(trimSpace(auth.substr(7)));
  }
  if (!auth.empty()) return std::string(auth);
  const std::string_view bridge = trimSpace(bridgeToken);
  if (!bridge.empty()) return std::string(bridge);
  return std::string(trimSpace(kestrelaneToken));
}

std::string requestToken(const Request& request) {
  return requestToken(request.header("Authorization"), request.header("X-Bridge-Token"),
                      request.header("X-Kestrelane-Token"));
}

bool constantTimeTokenEqual(std::string_view presented, std::string_view configured) {
  if (presented.size() != configured.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ configured[i]);
  }
  return diff == 0;
}

std::string base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    const unsigned v = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string generateNewToken() {
  unsigned char bytes[32];
  // A failed random source ends the process: no token is ever issued from it.
  platform::fillRandom(bytes, sizeof bytes);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::vector<std::string> restartTargets(unsigned uid, std::string_view labelPrefix) {
  const std::string domain = "gui/" + std::to_string(uid);
  std::vector<std::string> targets;
  for (std::string_view job : kRestartJobs) {
    targets.push_back(domain + "/" + std::string(labelPrefix) + "." + std::string(job));
  }
  return targets;
}

std::shared_ptr<const TokenList> AuthConfig::snapshot() const {
  std::lock_guard lock(listMutex_);
  return tokens_;
}

bool AuthConfig::Authorize(const TokenList& tokens, std::string_view presented) {
  if (tokens.empty()) return true;
  if (presented.empty()) return false;
  for (const std::string& token : tokens) {
    if (constantTimeTokenEqual(presented, token)) return true;
  }
  return false;
}

bool AuthConfig::Authorize(const Request& request) const {
  const auto tokens = snapshot();
  if (tokens->empty()) return true;  // the request's headers are not looked at
  return Authorize(*tokens, requestToken(request));
}

ResetOutcome AuthConfig::ResetAuthToken(std::string_view currentToken,
                                        const asio::any_io_executor& restartExecutor) {
  std::lock_guard reset(resetMutex_);
  const auto tokens = snapshot();
  if (tokens->empty()) return {std::nullopt, "auth is not required"};
  bool matched = false;
  for (const std::string& token : *tokens) {
    if (constantTimeTokenEqual(currentToken, token)) {
      matched = true;
      break;
    }
  }
  if (!matched) return {std::nullopt, "invalid current token"};

  std::string fresh = generateNewToken();
  if (auto home = homeDirectory()) {
    // Failures here are not reported: the new token still works until this process ends.
    const std::string configFile = configTokenFile(*home);
    makeDirectories(configFile.substr(0, configFile.rfind('/')), 0700);
    replaceFileAtomically(homeTokenFile(*home), fresh, 0600);
    replaceFileAtomically(configFile, fresh, 0600);
  }

  auto next = std::make_shared<TokenList>();
  next->reserve(tokens->size() + 1);
  next->push_back(fresh);
  next->insert(next->end(), tokens->begin(), tokens->end());
  {
    std::lock_guard lock(listMutex_);
    tokens_ = std::move(next);
  }
  asio::co_spawn(restartExecutor, restartTask(), asio::detached);
  return {std::move(fresh), {}};
}

}  // namespace kestrelane
