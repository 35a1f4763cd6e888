#include "server.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "chain_harness.hpp"
#include "test_support.hpp"
#include "text.hpp"

namespace kestrelane {
namespace {

using testing_support::ChainHarness;
using testing_support::ChainServed;
using testing_support::Fields;
using testing_support::httpRequest;

constexpr const char* kFallbackOrigin = "http://127.0.0.1:17000";
constexpr const char* kAllowMethods = "GET, OPTIONS";
constexpr const char* kAllowHeaders =
    "Authorization, Content-Type, X-Bridge-Token, X-Kestrelane-Token";
constexpr const char* kJSON = "application/json; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kNotRequired = "{\n  \"required\": false\n}\n";
constexpr const char* kRequired = "{\n  \"required\": true\n}\n";
constexpr const char* kUnauthorized = "{\"error\":\"unauthorized\"}\n";
// A gated route that runs no outside program.
constexpr const char* kGated = "/portal/services";

// One reply as a client reads it.
struct Reply {
  std::string status;  // the status line
  Fields fields;
  std::string body;

  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : fields) {
      if (equalFoldAscii(n, name)) values.push_back(v);
    }
    return values;
  }
};

// Reads `wire` as a sequence of replies, one for each request of `methods`, each framed by its
// Content-Length (a reply to HEAD, and a 204, carry no body); anything the wire holds beyond them
// or short of them is a failure.
std::vector<Reply> readReplies(std::string_view wire, const std::vector<std::string>& methods) {
  std::vector<Reply> replies;
  const auto line = [&wire]() -> std::optional<std::string> {
    const std::size_t end = wire.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string text(wire.substr(0, end));
    wire.remove_prefix(end + 2);
    return text;
  };
  for (const std::string& method : methods) {
    Reply reply;
    const std::optional<std::string> status = line();
    if (!status) {
      ADD_FAILURE() << "no reply for a " << method;
      return replies;
    }
    reply.status = *status;
    for (std::optional<std::string> field = line(); field && !field->empty(); field = line()) {
      const std::size_t colon = field->find(": ");
      if (colon == std::string::npos) {
        ADD_FAILURE() << "not a field: " << *field;
        return replies;
      }
      reply.fields.emplace_back(field->substr(0, colon), field->substr(colon + 2));
    }
    const std::vector<std::string> length = reply.all("Content-Length");
    const std::size_t size = length.empty() || method == "HEAD" ? 0 : std::stoul(length[0]);
    if (wire.size() < size) {
      ADD_FAILURE() << "the body is cut short: " << reply.status;
      return replies;
    }
    reply.body = std::string(wire.substr(0, size));
    wire.remove_prefix(size);
    replies.push_back(std::move(reply));
  }
  EXPECT_TRUE(wire.empty()) << "bytes after the last reply: " << wire;
  return replies;
}

// The one reply to the single request of `served`.
Reply onlyReply(const ChainServed& served) {
  EXPECT_TRUE(served.finished && !served.threw);
  EXPECT_EQ(served.methods.size(), 1u);
  std::vector<Reply> replies = readReplies(served.wire, served.methods);
  return replies.empty() ? Reply{} : replies.front();
}

const std::regex kDate(
    "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT");

// What every reply of the chain carries: one Date, and the three cross-origin fields once each,
// the origin being `origin`, with no other cross-origin field and no Vary.
void expectDateAndCrossOrigin(const Reply& reply, const std::string& origin) {
  const std::vector<std::string> date = reply.all("Date");
  ASSERT_EQ(date.size(), 1u);
  EXPECT_TRUE(std::regex_match(date[0], kDate)) << date[0];
  EXPECT_EQ(reply.all("Access-Control-Allow-Origin"), std::vector<std::string>{origin});
  EXPECT_EQ(reply.all("Access-Control-Allow-Methods"), std::vector<std::string>{kAllowMethods});
  EXPECT_EQ(reply.all("Access-Control-Allow-Headers"), std::vector<std::string>{kAllowHeaders});
  for (const auto& [name, value] : reply.fields) {
    const std::string lower = toLowerAscii(name);
    EXPECT_TRUE(!lower.starts_with("access-control-") || lower == "access-control-allow-origin" ||
                lower == "access-control-allow-methods" || lower == "access-control-allow-headers")
        << name;
    EXPECT_NE(lower, "vary");
  }
}

// One request through the whole chain and what its reply must be.
struct Row {
  std::string what;
  TokenList tokens;  // the configured tokens
  std::string request;
  std::string status;                    // the whole status line
  Fields has = {};                       // fields the reply carries once each, with these values
  std::vector<std::string> lacks = {};   // fields it does not carry
  std::optional<std::string> body = {};  // the whole body, where the row says
  std::string origin = kFallbackOrigin;  // the Access-Control-Allow-Origin sent back
  bool nothingElse = false;  // no field but Date, the cross-origin ones and those of `has`
};

std::string upperAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string describe(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) out += name + ": " + value + "; ";
  return out;
}

// Routing: exact, case-sensitive paths; anything else is 404 in plain text.
void addNotFound(std::vector<Row>& rows) {
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/"},
      {"GET", "/nope"},
      {"GET", "/health/"},  // a trailing slash is another path
      {"GET", "/Health"},   // paths are case-sensitive
      {"GET", "/AUTH/STATUS"},
      {"GET", "/auth/status/"},
      {"GET", "/auth"},
      {"GET", "/auth/status%2F"},  // an escaped slash is not a separator
      {"POST", "/nope?x=1"},
      {"DELETE", "/services/x"},
  };
  for (const auto& [method, target] : cases) {
    rows.push_back({.what = std::string("404 for ") + method + " " + target,
                    .tokens = {},
                    .request = httpRequest(method, target),
                    .status = "HTTP/1.1 404 Not Found",
                    .has = {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}},
                    .body = "404 page not found\n"});
  }
}

// A path that cleaning changes is redirected to its clean form, the query kept.
void addRedirects(std::vector<Row>& rows) {
  struct Case {
    const char* method;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "//health", "/health"},
      {"GET", "/auth/../health", "/health"},
      {"GET", "//health?x=1", "/health?x=1"},  // the query is kept
      {"GET", "/./auth/status", "/auth/status"},
      {"GET", "/auth//status?a=b", "/auth/status?a=b"},
      {"GET", "/health//", "/health/"},  // a trailing slash stays
      {"GET", "/a/b/../../auth/status", "/auth/status"},
      {"GET", "/nope/../x", "/x"},  // whether or not the path exists
      {"HEAD", "//health", "/health"},
      {"POST", "//health", "/health"},
      {"DELETE", "/auth/./reset", "/auth/reset"},
  };
  for (const Case& c : cases) {
    const std::string method = c.method;
    Row row{.what = "redirect of " + method + " " + c.target,
            .tokens = {},
            .request = httpRequest(c.method, c.target),
            .status = "HTTP/1.1 307 Temporary Redirect",
            .has = {{"Location", c.location}}};
    if (method == "GET" || method == "HEAD") {
      row.has.emplace_back("Content-Type", "text/html; charset=utf-8");
    } else {
      row.lacks.emplace_back("Content-Type");
    }
    row.body = method == "GET"
                   ? std::string("<a href=\"") + c.location + "\">Temporary Redirect</a>.\n\n"
                   : "";
    rows.push_back(std::move(row));
  }
}

// The cross-origin wrapper: an allowed origin is sent back byte for byte, any other gets the
// fallback; the preflight is answered before routing and the gate.
void addCrossOrigin(std::vector<Row>& rows) {
  const std::string console = build::kConsoleOrigin;
  std::string consoleHttp = console;
  consoleHttp.replace(0, consoleHttp.find(':'), "http");
  const std::pair<Fields, std::string> origins[] = {
      {{{"Origin", "http://127.0.0.1:3000"}}, "http://127.0.0.1:3000"},
      {{{"Origin", "http://127.0.0.1:17000"}}, "http://127.0.0.1:17000"},
      {{{"Origin", "http://localhost:17000"}}, "http://localhost:17000"},
      {{{"Origin", console}}, console},
      {{{"origin", "http://localhost:17000"}}, "http://localhost:17000"},  // name case
      {{{"Origin", "http://127.0.0.1:17000/"}}, kFallbackOrigin},          // trailing slash
      {{{"Origin", "http://LOCALHOST:17000"}}, kFallbackOrigin},           // capitals
      {{{"Origin", "HTTP://localhost:17000"}}, kFallbackOrigin},
      {{{"Origin", "http://localhost:3000"}}, kFallbackOrigin},      // host swapped
      {{{"Origin", "http://127.0.0.1:3000/app"}}, kFallbackOrigin},  // path added
      {{{"Origin", "http://127.0.0.1"}}, kFallbackOrigin},           // port missing
      {{{"Origin", console + ":443"}}, kFallbackOrigin},             // port added
      {{{"Origin", console + "/"}}, kFallbackOrigin},
      {{{"Origin", consoleHttp}}, kFallbackOrigin},
      {{{"Origin", upperAscii(console)}}, kFallbackOrigin},
      {{{"Origin", "null"}}, kFallbackOrigin},
      {{{"Origin", ""}}, kFallbackOrigin},  // empty
      {{}, kFallbackOrigin},                // absent
      {{{"Origin", "http://127.0.0.1:3000"}, {"Origin", "http://evil.example"}},
       "http://127.0.0.1:3000"},  // the first value counts
      {{{"Origin", "http://evil.example"}, {"Origin", "http://127.0.0.1:3000"}}, kFallbackOrigin},
  };
  for (const auto& [fields, allowed] : origins) {
    rows.push_back({.what = "origin " + describe(fields),
                    .tokens = {"cors-token"},
                    .request = httpRequest("GET", "/auth/status", fields),
                    .status = "HTTP/1.1 200 OK",
                    .lacks = {"Access-Control-Allow-Credentials"},
                    .origin = allowed});
  }

  // Every kind of reply carries the cross-origin fields.
  const std::pair<const char*, const char*> kinds[] = {
      {"/auth/status", "HTTP/1.1 200 OK"},
      {"/nope", "HTTP/1.1 404 Not Found"},
      {"//auth/status", "HTTP/1.1 307 Temporary Redirect"},
      {"/portal/services", "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& [target, status] : kinds) {
    rows.push_back({.what = std::string("cross-origin fields on ") + target,
                    .tokens = {"cors-token"},
                    .request = httpRequest("GET", target, {{"Origin", "http://localhost:17000"}}),
                    .status = status,
                    .origin = "http://localhost:17000"});
  }

  // The preflight: 204 with nothing but the cross-origin fields and the date, whatever the path,
  // the token or the cleanliness of the path.
  const std::tuple<const char*, Fields, std::string> preflights[] = {
      {"/nope", {}, kFallbackOrigin},    // unregistered
      {"/health", {}, kFallbackOrigin},  // gated, no token
      {"/portal/services", {{"Authorization", "wrong"}}, kFallbackOrigin},
      {"/services", {{"Origin", "http://127.0.0.1:3000"}}, "http://127.0.0.1:3000"},
      {"/auth/reset",
       {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "X-Other"}},
       kFallbackOrigin},
      {"//health", {{"Origin", "http://evil.example"}}, kFallbackOrigin},  // not redirected
  };
  for (const auto& [target, fields, allowed] : preflights) {
    rows.push_back({.what = std::string("preflight of ") + target + " " + describe(fields),
                    .tokens = {"cors-token"},
                    .request = httpRequest("OPTIONS", target, fields),
                    .status = "HTTP/1.1 204 No Content",
                    .body = "",
                    .origin = allowed,
                    .nothingElse = true});
  }
  // Only OPTIONS itself is the preflight; other spellings are routed, and meet the gate.
  for (const char* method : {"options", "Options"}) {
    rows.push_back({.what = std::string(method) + " is routed",
                    .tokens = {"cors-token"},
                    .request = httpRequest(method, "/health"),
                    .status = "HTTP/1.1 401 Unauthorized"});
  }
}

// /auth/status answers any method, with or without a token; an open API lets everything through
// the gate.
void addAuthStatus(std::vector<Row>& rows) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    rows.push_back({.what = std::string("open API, ") + method + " /auth/status",
                    .tokens = {},
                    .request = httpRequest(method, "/auth/status", {{"Authorization", "whatever"}}),
                    .status = "HTTP/1.1 200 OK",
                    .has = {{"Content-Type", kJSON}},
                    .body = kNotRequired});
  }
  const Fields anything[] = {{}, {{"Authorization", "wrong"}}, {{"X-Bridge-Token", "x"}}};
  for (const Fields& fields : anything) {
    rows.push_back({.what = "open API, the gate passes " + describe(fields),
                    .tokens = {},
                    .request = httpRequest("GET", kGated, fields),
                    .status = "HTTP/1.1 200 OK"});
  }
  const Fields presented[] = {
      {}, {{"Authorization", "wrong"}}, {{"Authorization", "status-token"}}};
  for (const Fields& fields : presented) {
    rows.push_back({.what = "tokens required, " + describe(fields),
                    .tokens = {"status-token"},
                    .request = httpRequest("POST", "/auth/status", fields),
                    .status = "HTTP/1.1 200 OK",
                    .has = {{"Content-Type", kJSON}},
                    .body = kRequired});
  }
}

// The gate: where a request presents its token and how it is matched.
void addGate(std::vector<Row>& rows) {
  const std::string t = "Kx9-secret-Token";
  const std::string lower = toLowerAscii(t);
  std::string oneLetter = t;
  oneLetter[0] = 'k';
  const std::pair<Fields, bool> cases[] = {
      {{{"Authorization", t}}, true},  // a bare token
      {{{"Authorization", "Bearer " + t}}, true},
      {{{"Authorization", "bearer   " + t}}, true},  // any case, extra blanks
      {{{"Authorization", "BEARER " + t}}, true},
      {{{"authorization", t}}, true},                // field name case
      {{{"Authorization", "Bearer\t" + t}}, false},  // the seventh byte is not a blank
      {{{"Authorization", "Bearer"}, {"X-Bridge-Token", t}}, false},  // "Bearer" is the token
      {{{"Authorization", "Basic dXNlcjpwYXNz"}, {"X-Bridge-Token", t}}, false},
      {{{"Authorization", "Token " + t}}, false},                  // other schemes are taken whole
      {{{"Authorization", " \t "}, {"X-Bridge-Token", t}}, true},  // white space is absent
      {{{"X-Bridge-Token", t}}, true},
      {{{"x-bridge-token", "Bearer " + t}}, false},  // Bearer only in Authorization
      {{{"X-Kestrelane-Token", t}}, true},
      {{{"X-Bridge-Token", " "}, {"X-Kestrelane-Token", t}}, true},
      {{{"X-Bridge-Token", "wrong"}, {"X-Kestrelane-Token", t}}, false},
      {{{"Authorization", "wrong"}, {"X-Kestrelane-Token", t}}, false},
      {{{"Authorization", t}, {"Authorization", "wrong"}}, true},  // the first value counts
      {{{"Authorization", "wrong"}, {"Authorization", t}}, false},
      {{{"Authorization", lower}}, false},  // letters in another case
      {{{"Authorization", oneLetter}}, false},
      {{{"Authorization", t.substr(0, t.size() - 1)}}, false},  // one character short
      {{{"Authorization", "Bearer " + t.substr(1)}}, false},
      {{{"Authorization", t + "x"}}, false},
      {{}, false},
  };
  for (const auto& [fields, passes] : cases) {
    rows.push_back({.what = "gate with " + describe(fields),
                    .tokens = {t},
                    .request = httpRequest("GET", kGated, fields),
                    .status = passes ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized"});
  }
  // "Bearer" alone is no Bearer form, so a configured token "Bearer" is matched whole.
  const std::pair<const char*, bool> bearer[] = {
      {"Bearer", true}, {"Bearer Bearer", true}, {"bearer", false}};
  for (const auto& [value, passes] : bearer) {
    rows.push_back({.what = std::string("configured token Bearer, presented ") + value,
                    .tokens = {"Bearer"},
                    .request = httpRequest("GET", kGated, {{"Authorization", value}}),
                    .status = passes ? "HTTP/1.1 200 OK" : "HTTP/1.1 401 Unauthorized"});
  }
  // The refusal: compact JSON, no nosniff, on every gated route and method.
  const std::tuple<const char*, const char*, Fields> refused[] = {
      {"GET", "/portal/services", {}},
      {"GET", "/services", {}},
      {"POST", "/services?x=1", {{"Authorization", "wrong"}}},
      {"DELETE", "/health", {}},
      {"GET", "/metrics/simple", {{"Origin", "http://127.0.0.1:3000"}}},
  };
  for (const auto& [method, target, fields] : refused) {
    const bool origin = !fields.empty() && fields[0].first == "Origin";
    rows.push_back({.what = std::string("refusal of ") + method + " " + target,
                    .tokens = {t},
                    .request = httpRequest(method, target, fields),
                    .status = "HTTP/1.1 401 Unauthorized",
                    .has = {{"Content-Type", kJSON}},
                    .lacks = {"X-Content-Type-Options"},
                    .body = kUnauthorized,
                    .origin = origin ? fields[0].second : kFallbackOrigin});
  }
}

// The reset's refusals, in the order of its checks.
void addResetRefusals(std::vector<Row>& rows) {
  const Row refusals[] = {
      {.what = "reset by GET",
       .tokens = {"t"},
       .request = httpRequest("GET", "/auth/reset", {}, R"({"currentToken": "t"})"),
       .status = "HTTP/1.1 405 Method Not Allowed",
       .has = {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}},
       .body = "Method not allowed\n"},
      {.what = "reset with a body that is not JSON",
       .tokens = {"t"},
       .request = httpRequest("POST", "/auth/reset", {}, "not json"),
       .status = "HTTP/1.1 400 Bad Request",
       .has = {{"Content-Type", kText}, {"X-Content-Type-Options", "nosniff"}},
       .body = "Invalid request body\n"},
      {.what = "reset with another token",
       .tokens = {"t"},
       .request =
           httpRequest("POST", "/auth/reset", {{"Authorization", "t"}}, R"({"currentToken": "u"})"),
       .status = "HTTP/1.1 401 Unauthorized",
       .has = {{"Content-Type", kJSON}},
       .lacks = {"X-Content-Type-Options"},
       .body = "{\"error\":\"invalid current token\"}\n"},
      {.what = "reset of an open API",
       .tokens = {},
       .request = httpRequest("POST", "/auth/reset", {}, R"({"currentToken": "t"})"),
       .status = "HTTP/1.1 401 Unauthorized",
       .has = {{"Content-Type", kJSON}},
       .body = "{\"error\":\"auth is not required\"}\n"},
  };
  rows.insert(rows.end(), std::begin(refusals), std::end(refusals));
}

std::vector<Row> chainRows() {
  std::vector<Row> rows;
  addNotFound(rows);
  addRedirects(rows);
  addCrossOrigin(rows);
  addAuthStatus(rows);
  addGate(rows);
  addResetRefusals(rows);
  return rows;
}

// Every test here runs with HOME in a directory of its own: a reset writes its token files there.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("server-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  testing_support::EnvGuard homeGuard_{"HOME"};
  std::filesystem::path home_;
};

TEST_F(ServerTest, TheChainAnswersEachRequest) {
  for (const Row& row : chainRows()) {
    SCOPED_TRACE(row.what);
    ChainHarness harness(row.tokens);
    const Reply reply = onlyReply(harness.serve(row.request));
    EXPECT_EQ(reply.status, row.status);
    expectDateAndCrossOrigin(reply, row.origin);
    for (const auto& [name, value] : row.has) {
      EXPECT_EQ(reply.all(name), std::vector<std::string>{value}) << name;
    }
    for (const std::string& name : row.lacks) {
      EXPECT_TRUE(reply.all(name).empty()) << name;
    }
    if (row.body) {
      EXPECT_EQ(reply.body, *row.body);
    }
    if (row.nothingElse) {
      EXPECT_EQ(reply.fields.size(), 4 + row.has.size()) << describe(reply.fields);
    }
  }
  // Nothing was written below HOME.
  EXPECT_TRUE(std::filesystem::is_empty(home_));
}

TEST_F(ServerTest, AHeadRedirectSendsNoBody) {
  ChainHarness harness({});
  const ChainServed served =
      harness.serve(httpRequest("HEAD", "//health") + httpRequest("GET", "/auth/status"));
  ASSERT_EQ(served.methods, (std::vector<std::string>{"HEAD", "GET"}));
  const std::vector<Reply> replies = readReplies(served.wire, served.methods);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].status, "HTTP/1.1 307 Temporary Redirect");
  EXPECT_EQ(replies[1].status, "HTTP/1.1 200 OK");
  EXPECT_EQ(replies[1].body, kNotRequired);
}

// The handlers behind the gate: each writes its document with its content type, whatever the
// method, the query and the body.
TEST_F(ServerTest, TheSixHandlers) {
  std::vector<Service> services = testing_support::oneActiveService();
  const std::string serviceList =
      "[\n"
      "  {\n"
      "    \"name\": \"bridge\",\n"
      "    \"state\": \"active\",\n"
      "    \"unit\": \"bridge.service\",\n"
      "    \"detail\": \"systemd + port open\",\n"
      "    \"port\": 8080,\n"
      "    \"url\": \"http://127.0.0.1:8080\"\n"
      "  }\n"
      "]\n";
  // The machine's own facts stand as ARCH and OS; see below.
  const std::string health =
      "{\n"
      "  \"status\": \"ok\",\n"
      "  \"arch\": \"ARCH\",\n"
      "  \"os\": \"OS\",\n"
      "  \"cpu\": " +
      std::to_string(startupProcessorCount()) +
      ",\n"
      "  \"memory\": \"unknown\",\n"
      "  \"disk\": \"unknown\",\n"
      "  \"services\": [\n"
      "    {\n"
      "      \"name\": \"bridge\",\n"
      "      \"state\": \"active\",\n"
      "      \"unit\": \"bridge.service\",\n"
      "      \"detail\": \"systemd + port open\",\n"
      "      \"port\": 8080,\n"
      "      \"url\": \"http://127.0.0.1:8080\"\n"
      "    }\n"
      "  ],\n"
      "  \"metrics\": {\n"
      "    \"activeSessions\": 0,\n"
      "    \"connectedAgents\": 1,\n"
      "    \"activeModels\": 0,\n"
      "    \"skillsAvailable\": 0,\n"
      "    \"workers\": 0\n"
      "  }\n"
      "}\n";
  struct Case {
    std::string request;
    std::string type;
    std::string body;
  };
  const Fields token = {{"X-Bridge-Token", "tok"}};
  const std::string catalogue = PortalServiceProvider("").ServicesDocument();
  const Case cases[] = {
      {httpRequest("GET", "/auth/status", token), kJSON, kRequired},
      {httpRequest("GET", "/health", token), kJSON, health},
      {httpRequest("POST", "/health?x=1", token, "[]"), kJSON, health},
      {httpRequest("GET", "/services", token), kJSON, serviceList},
      {httpRequest("DELETE", "/services", token), kJSON, serviceList},
      {httpRequest("GET", "/metrics/simple", token), kText, "kestrelane_systemd_services 1\n"},
      {httpRequest("GET", "/portal/services", token), kJSON, catalogue},
      // The catalogue route takes no part of the request but the token.
      {httpRequest("POST", "/portal/services", token, "[]"), kJSON, catalogue},
      {httpRequest("DELETE", "/portal/services?x=1", token), kJSON, catalogue},
      {httpRequest("PUT", "/portal/services", token, R"({"services": []})"), kJSON, catalogue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ChainHarness harness({"tok"}, services);
    const Reply reply = onlyReply(harness.serve(c.request));
    EXPECT_EQ(reply.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.all("Content-Type"), std::vector<std::string>{c.type});
    EXPECT_TRUE(reply.all("X-Content-Type-Options").empty());
    // The machine's own facts are the one part that differs from machine to machine.
    std::string body = reply.body;
    body = std::regex_replace(body, std::regex("\"arch\": \"[a-z0-9]+\""), "\"arch\": \"ARCH\"");
    body = std::regex_replace(body, std::regex("\"os\": \"[a-z]+\""), "\"os\": \"OS\"");
    EXPECT_EQ(body, c.body);
  }
}

// A successful reset through the chain: the new token in the reply and in both token files, in
// front of the list, while every old token still passes.
TEST_F(ServerTest, AResetReplacesTheTokenOfTheRunningServer) {
  ChainHarness harness({"old", "other"});
  const Reply reply =
      onlyReply(harness.serve(httpRequest("POST", "/auth/reset", {}, R"({"currentToken":"old"})")));
  EXPECT_EQ(reply.status, "HTTP/1.1 200 OK");
  EXPECT_EQ(reply.all("Content-Type"), std::vector<std::string>{kJSON});
  std::smatch match;
  ASSERT_TRUE(std::regex_match(reply.body, match,
                               std::regex("\\{\n  \"token\": \"([A-Za-z0-9+/]{43}=)\"\n\\}\n")))
      << reply.body;
  const std::string fresh = match[1];
  for (const auto& file :
       {home_ / ".orvellane_auth_token", home_ / ".config" / "kestrelane" / "auth-token"}) {
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), fresh) << file;
  }
  EXPECT_EQ(*harness.server().auth.snapshot(), (TokenList{fresh, "old", "other"}));
  const std::pair<std::string, const char*> gate[] = {
      {fresh, "HTTP/1.1 200 OK"},
      {"old", "HTTP/1.1 200 OK"},
      {"other", "HTTP/1.1 200 OK"},
      {"neither", "HTTP/1.1 401 Unauthorized"},
  };
  for (const auto& [presented, status] : gate) {
    const Reply gated =
        onlyReply(harness.serve(httpRequest("GET", kGated, {{"Authorization", presented}})));
    EXPECT_EQ(gated.status, status) << presented;
  }
}

// writeJSON sets its content type in place of one set before, and keeps the status.
TEST(WriteJSONTest, ReplacesTheContentTypeAndKeepsTheStatus) {
  Response res;
  res.status = http::status::created;
  res.headers.add("Content-Type", "text/html");
  res.headers.add("X-Other", "kept");
  res.headers.add("Content-Type", "text/plain");
  writeJSON(res, AuthStatusResponse{true});
  EXPECT_EQ(res.status, http::status::created);
  EXPECT_EQ(res.headers.count("Content-Type"), 1u);
  EXPECT_EQ(res.headers.get("Content-Type"), kJSON);
  EXPECT_EQ(res.headers.get("X-Other"), "kept");
  EXPECT_EQ(res.body, kRequired);
}

}  // namespace
}  // namespace kestrelane
