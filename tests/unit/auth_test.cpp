#include "auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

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

TEST(RestartTargetsTest, EightJobsInOrder) {
  EXPECT_EQ(
      restartTargets(501, "dev.kestrelane"),
      (std::vector<std::string>{"gui/501/dev.kestrelane.litellm", "gui/501/dev.kestrelane.openclaw",
                                "gui/501/dev.kestrelane.hermes", "gui/501/dev.kestrelane.vault",
                                "gui/501/dev.kestrelane.bridge", "gui/501/dev.kestrelane.qmd",
                                "gui/501/dev.kestrelane.api", "gui/501/dev.kestrelane.console"}));
}

}  // namespace
}  // namespace kestrelane
