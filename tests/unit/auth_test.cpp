#include "auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "build_config.hpp"
#include "fake_outside.hpp"
#include "test_support.hpp"

namespace kestrelane {
namespace {

TEST(RequestTokenTest, HeaderRules) {
  struct Case {
    const char* authorization;
    const char* bridge;
    const char* kestrelane;
    const char* token;
  };
  const Case cases[] = {
      {"tok", "", "", "tok"},  // a bare token
      {"Bearer tok", "", "", "tok"},
      {"bearer    tok  ", "", "", "tok"},      // any case, extra blanks
      {"BEARER\ttok", "", "", "BEARER\ttok"},  // the seventh byte must be a space
      {"Bearer", "", "", "Bearer"},            // not the Bearer form
      {"  Bearer  ", "", "", "Bearer"},        // trimmed first, then too short
      {"Basic dXNlcjpwYXNz", "right", "", "Basic dXNlcjpwYXNz"},  // Authorization decides
      {" \t ", "bridge", "k", "bridge"},  // blank Authorization counts as absent
      {"", "  bridge ", "k", "bridge"},
      {"", " ", " k ", "k"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestToken(c.authorization, c.bridge, c.kestrelane), c.token) << c.authorization;
  }
}

TEST(AuthorizeTest, MatchesExactly) {
  const TokenList tokens = {"first", "second"};
  EXPECT_TRUE(AuthConfig::Authorize(tokens, "second"));
  EXPECT_FALSE(AuthConfig::Authorize(tokens, "Second"));  // case matters
  EXPECT_FALSE(AuthConfig::Authorize(tokens, "secon"));   // one character short
  EXPECT_FALSE(AuthConfig::Authorize(tokens, ""));
  EXPECT_TRUE(AuthConfig::Authorize({}, ""));  // no tokens: open
  EXPECT_TRUE(constantTimeTokenEqual("", ""));
  EXPECT_FALSE(constantTimeTokenEqual("abc", "abd"));
}

TEST(TokenListTest, TrimsSkipsEmptyAndKeepsFirstOccurrence) {
  EXPECT_EQ(uniqueTrimmedTokens({"", "  a ", " \n", "b", "a", "c\n", "b"}),
            (TokenList{"a", "b", "c"}));
}

class LoadAuthTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("auth-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / ".config" / "kestrelane");
    for (const char* name : kTokenVariables) ::unsetenv(name);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(home_);
    for (const char* name : kTokenVariables) ::unsetenv(name);
  }
  void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  std::filesystem::path home_;
};

TEST_F(LoadAuthTokensTest, OrderOfSourcesAndDuplicates) {
  ::setenv("INTERNAL_SERVICE_TOKEN", " six ", 1);
  ::setenv("ORVELLANE_AUTH_TOKEN", "one", 1);
  ::setenv("BRIDGE_AUTH_TOKEN", "   ", 1);          // white space only gives no token
  write(home_ / ".orvellane_auth_token", "one\n");  // same as a variable: listed once
  write(home_ / ".config" / "kestrelane" / "auth-token", "line1\nline2\n");
  EXPECT_EQ(loadAuthTokens(), (TokenList{"one", "six", "line1\nline2"}));
}

TEST_F(LoadAuthTokensTest, WithoutHomeOnlyVariablesCount) {
  write(home_ / ".orvellane_auth_token", "file");
  ::setenv("KESTRELANE_CONSOLE_AUTH_TOKEN", "var", 1);
  for (const char* home : {static_cast<const char*>(nullptr), ""}) {
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    EXPECT_EQ(loadAuthTokens(), TokenList{"var"});
  }
}

TEST_F(LoadAuthTokensTest, UnreadableFilesGiveNothing) {
  std::filesystem::create_directories(home_ / ".orvellane_auth_token");  // a directory
  EXPECT_EQ(loadAuthTokens(), TokenList{});
}

TEST(Base64Test, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64Encode(in), out);
}

TEST(GenerateNewTokenTest, FortyFourCharactersEndingInOnePad) {
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    const std::string token = generateNewToken();
    ASSERT_EQ(token.size(), 44u);
    EXPECT_EQ(token.back(), '=');
    EXPECT_NE(token[42], '=');
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
        43u);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 32u);
}

using testing_support::EnvGuard;

TEST(AuthConfigTest, EveryThreadSeesAnInstalledListAtOnce) {
  EnvGuard home("HOME");
  ::unsetenv("HOME");                // no token files
  boost::asio::io_context restarts;  // never run: the restart tasks never start
  AuthConfig auth(TokenList{"first"});
  AuthConfig other(TokenList{});
  const auto readOn = [&](const AuthConfig& config) {
    return std::async(std::launch::async, [&] { return config.current(); }).get();
  };
  std::promise<TokenList> before;
  std::promise<void> reset;
  std::promise<TokenList> seen;
  // A thread that has taken its copy before the reset reads again after it.
  std::thread reader([&] {
    before.set_value(auth.current());
    reset.get_future().wait();
    seen.set_value(auth.current());
  });
  EXPECT_EQ(before.get_future().get(), TokenList{"first"});
  const ResetOutcome outcome = auth.ResetAuthToken("first", restarts.get_executor());
  ASSERT_TRUE(outcome.token);
  reset.set_value();
  const TokenList expected{*outcome.token, "first"};
  EXPECT_EQ(seen.get_future().get(), expected);
  reader.join();
  EXPECT_EQ(auth.current(), expected);
  EXPECT_EQ(readOn(auth), expected);
  // One thread reading two records alternately gets each its own list.
  EXPECT_EQ(other.current(), TokenList{});
  EXPECT_EQ(auth.current(), expected);
  EXPECT_FALSE(other.Required());
  EXPECT_TRUE(auth.Required());
}

// A reset against the recording fake of the outside world, with HOME in a directory of its own.
class ResetAuthTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("reset-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    fakeOutside().reset();
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  EnvGuard homeGuard_{"HOME"};
  std::filesystem::path home_;
  // Where a reset starts its restart task; it runs only when a test runs it.
  boost::asio::io_context restarts_;
};

TEST_F(ResetAuthTokenTest, RefusalsChangeNothingAndRestartNothing) {
  struct Case {
    TokenList tokens;
    const char* presented;
    const char* error;
  };
  const Case cases[] = {
      {{}, "anything", "auth is not required"},
      {{}, "", "auth is not required"},
      {{"first", "second"}, "First", "invalid current token"},   // case matters
      {{"first", "second"}, " first", "invalid current token"},  // not trimmed
      {{"first", "second"}, "firs", "invalid current token"},
      {{"first", "second"}, "", "invalid current token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presented);
    AuthConfig auth(c.tokens);
    const ResetOutcome outcome = auth.ResetAuthToken(c.presented, restarts_.get_executor());
    EXPECT_FALSE(outcome.token);
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_EQ(*auth.snapshot(), c.tokens);
  }
  // No file was written, and no restart was started: the loop has nothing to run.
  EXPECT_TRUE(std::filesystem::is_empty(home_));
  EXPECT_EQ(restarts_.run(), 0u);
  EXPECT_TRUE(fakeOutside().calls().empty());
}

TEST_F(ResetAuthTokenTest, WritesBothTokenFilesAndPutsTheTokenFirst) {
  const mode_t umask = ::umask(0);
  ::umask(umask);
  // The home file exists, with a temporary file that an interrupted write left beside it; the
  // config file and its directory do not.
  std::ofstream(home_ / ".orvellane_auth_token") << "old\n";
  std::ofstream(home_ / "..orvellane_auth_token.tmp-a1b2c3") << "half";
  AuthConfig auth(TokenList{"first", "second"});
  const ResetOutcome outcome = auth.ResetAuthToken("second", restarts_.get_executor());
  ASSERT_TRUE(outcome.token);
  const std::string& fresh = *outcome.token;
  EXPECT_EQ(fresh.size(), 44u);
  EXPECT_EQ(*auth.snapshot(), (TokenList{fresh, "first", "second"}));

  const auto config = home_ / ".config" / "kestrelane";
  EXPECT_EQ(read(home_ / ".orvellane_auth_token"), fresh);
  EXPECT_EQ(read(config / "auth-token"), fresh);
  struct stat st {};
  ASSERT_EQ(::stat(config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700 & ~umask);
  ASSERT_EQ(::stat((config / "auth-token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600 & ~umask);
  EXPECT_FALSE(std::filesystem::exists(home_ / "..orvellane_auth_token.tmp-a1b2c3"));

  // The new token is the current one for the next reset; the one presented before still passes.
  const ResetOutcome next = auth.ResetAuthToken(fresh, restarts_.get_executor());
  ASSERT_TRUE(next.token);
  EXPECT_EQ(read(config / "auth-token"), *next.token);
  EXPECT_EQ(*auth.snapshot(), (TokenList{*next.token, fresh, "first", "second"}));
}

TEST_F(ResetAuthTokenTest, RestartsTheEightJobsInOrderAfterASecond) {
  AuthConfig auth(TokenList{"first"});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(auth.ResetAuthToken("first", restarts_.get_executor()).token);
  EXPECT_TRUE(fakeOutside().calls().empty());  // the task waits on its loop, not here
  restarts_.run();                             // to the end of the restart task
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  std::vector<OutsideCall> expected;
  for (const char* job :
       {"litellm", "openclaw", "hermes", "vault", "bridge", "qmd", "api", "console"}) {
    expected.push_back(
        {"commandOutput",
         {"launchctl", "kickstart", "-k",
          "gui/" + std::to_string(::getuid()) + "/" + build::kLabelPrefix + "." + job}});
  }
  EXPECT_EQ(fakeOutside().calls(), expected);
}

}  // namespace
}  // namespace kestrelane
