/*
 * Collects access tokens from environment variables and two files into one list, and decides
 * whether a request's token is on it. Authorize reads the list through a per-thread copy and takes
 * the mutex only when that copy is stale. After construction, ResetAuthToken is the one writer: it
 * checks the caller's token, stores a new one in both files, swaps in a longer list and starts the
 * restart task. Each swap changes the generation number, which tells every thread to refresh its
 * copy.
 */
#include "auth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdlib>

#include "files.hpp"
#include "paths.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace kestrelane {

namespace asio = boost::asio;

namespace {

// Every installed token list gets a number of its own, across all AuthConfig records.
std::atomic<std::uint64_t> nextGeneration{1};

// Relaxed order is enough, since only uniqueness matters here. Counting starts at 1, so the 0 of
// an unused thread copy matches no record.
std::uint64_t newGeneration() { return nextGeneration.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::string homeTokenFile(const std::string& home) {
  return joinPath({home, ".orvellane_auth_token"});
}

std::string configTokenFile(const std::string& home) {
  return joinPath({home, ".config", "kestrelane", "auth-token"});
}

void removeInterruptedTokenWrites(const std::string& home) {
  removeStaleTemporaries(homeTokenFile(home));
  removeStaleTemporaries(configTokenFile(home));
}

std::string readTokenFile(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content) return {};
  return std::string(trimSpace(*content));
}

// First-seen order is kept: " a ", "", "b", "a" gives "a", "b".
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
  // The text is already trimmed, so "Bearer " with nothing after it is six characters long and
  // fails this test; "bearer abc" passes and gives "abc".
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
  // Differences pile up in one byte that is looked at only after the loop; returning at the first
  // mismatch would let the time show where it lies.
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
  // Whole groups of four, rounded up: 32 bytes need (32 + 2) / 3 * 4 = 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char because a negative char would spread its sign bits over the other
  // bytes of v.
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left, and the missing bits count as zero: "a" gives "YQ==" and "ab" gives
  // "YWI=".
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

AuthConfig::AuthConfig(TokenList tokens)
    : tokens_(std::make_shared<const TokenList>(std::move(tokens))), generation_(newGeneration()) {}

AuthConfig::AuthConfig(AuthConfig&& other)
    : tokens_(other.snapshot()),
      generation_(newGeneration()),
      resetExclusion_(other.resetExclusion_) {}

AuthConfig NewAuthConfig() { return AuthConfig(loadAuthTokens()); }

std::shared_ptr<const TokenList> AuthConfig::snapshot() const {
  std::lock_guard lock(listMutex_);
  return tokens_;
}

const TokenList& AuthConfig::current() const {
  // One copy per thread: a request reads only this thread's copy and one shared counter, so
  // requests on different event loops write nothing that another loop reads.
  struct Copy {
    const AuthConfig* owner = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<const TokenList> tokens;
  };
  // A thread has one slot for all records, so a call on another record replaces the copy and ends
  // the earlier reference. The null owner forces a refresh on first use.
  thread_local Copy copy;
  // Acquire pairs with the release of an installation: a reader that sees the new number sees
  // the new list too, and the refresh below takes both under the mutex anyway.
  if (copy.owner != this || copy.generation != generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(listMutex_);
    copy.owner = this;
    copy.tokens = tokens_;
    copy.generation = generation_.load(std::memory_order_relaxed);
  }
  return *copy.tokens;
}

// The list is tested first: with no tokens configured even an empty token is accepted, while a
// non-empty list refuses it.
bool AuthConfig::Authorize(const TokenList& tokens, std::string_view presented) {
  if (tokens.empty()) return true;
  if (presented.empty()) return false;
  for (const std::string& token : tokens) {
    if (constantTimeTokenEqual(presented, token)) return true;
  }
  return false;
}

bool AuthConfig::Authorize(const Request& request) const {
  const TokenList& tokens = current();
  if (tokens.empty()) return true;  // the request's headers are not looked at
  return Authorize(tokens, requestToken(request));
}

ResetOutcome AuthConfig::ResetAuthToken(std::string_view currentToken,
                                        const asio::any_io_executor& restartExecutor) {
  // Taken before the snapshot, so that the list checked here is still the installed one when it is
  // extended. Two resets at once could otherwise build on the same list, and the later swap would
  // drop the earlier one's token.
  std::lock_guard reset(*resetExclusion_);
  const auto tokens = snapshot();
  // Installing a token into an empty list would make every later request need one, so a reset is
  // refused instead.
  if (tokens->empty()) return {std::nullopt, "auth is not required"};
  if (!Authorize(*tokens, currentToken)) return {std::nullopt, "invalid current token"};

  std::string fresh = generateNewToken();
  if (auto home = homeDirectory()) {
    // Failures here are not reported: the new token still works until this process ends.
    removeInterruptedTokenWrites(*home);
    const std::string configFile = configTokenFile(*home);
    makeDirectories(configFile.substr(0, configFile.rfind('/')), 0700);
    storeFile(homeTokenFile(*home), fresh, 0600);
    storeFile(configFile, fresh, 0600);
  }

  auto next = std::make_shared<TokenList>();
  next->reserve(tokens->size() + 1);
  next->push_back(fresh);
  // The old tokens stay accepted behind the new one: a, b becomes fresh, a, b.
  next->insert(next->end(), tokens->begin(), tokens->end());
  {
    // Held for the swap alone, not the file writes, so threads refreshing their copies wait only
    // briefly. List and number change under one lock, so a refresh cannot pair one with the
    // other's predecessor.
    std::lock_guard lock(listMutex_);
    tokens_ = std::move(next);
    generation_.store(newGeneration(), std::memory_order_release);
  }
  // Only starts the task: the caller gets its token without waiting for the restart to finish.
  asio::co_spawn(restartExecutor, restartTask(resetExclusion_), asio::detached);
  return {std::move(fresh), {}};
}

}  // namespace kestrelane
