#include "http_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelane {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr const char* kRemote = "192.0.2.7:4242";

// A test stream that notes where the bytes of each write come from.
class RecordingStream : public beast::test::stream {
 public:
  RecordingStream(asio::io_context& ioc, std::vector<const char*>& sources)
      : beast::test::stream(ioc), sources_(&sources) {}

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      const asio::const_buffer b = *it;
      if (b.size() != 0) sources_->push_back(static_cast<const char*>(b.data()));
    }
    return beast::test::stream::async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  std::vector<const char*>* sources_;
};

// A test stream whose write of an interim "100 Continue" fails, as on a connection that breaks
// just then; other writes go through.
class ContinueFailingStream : public beast::test::stream {
 public:
  using beast::test::stream::stream;

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    const asio::const_buffer first = *asio::buffer_sequence_begin(buffers);
    const std::string_view data(static_cast<const char*>(first.data()), first.size());
    if (data.starts_with("HTTP/1.1 100 ")) {
      return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
          [](auto handler, asio::any_io_executor executor) {
            asio::post(executor, [handler = std::move(handler)]() mutable {
              std::move(handler)(asio::error::broken_pipe, 0);
            });
          },
          token, get_executor());
    }
    return beast::test::stream::async_write_some(buffers, std::forward<Token>(token));
  }
};

struct Served {
  std::string wire;                // all that the connection wrote
  std::vector<std::string> paths;  // the path of each request the handler saw
  bool finished = false;           // the connection's coroutine ended without an exception
};

// Serves `input` as one connection through `stream` (whose client end is `client`); the client
// stops sending after the input.
template <class Stream>
Served serveThrough(asio::io_context& ioc, Stream stream, beast::test::stream& client,
                    std::string_view input, std::size_t readSize, const Handler& inner) {
  Served served;
  stream.connect(client);
  if (readSize != 0) stream.read_size(readSize);
  stream.append(input);
  client.close();
  const auto handler = std::make_shared<const Handler>([&](Response& res, Request& req) {
    served.paths.emplace_back(req.path);
    return inner(res, req);
  });
  asio::co_spawn(ioc, detail::serveStream(std::move(stream), handler, kRemote),
                 [&](std::exception_ptr error) { served.finished = !error; });
  ioc.run();
  served.wire = client.str();
  return served;
}

Served serve(std::string_view input, const Handler& handler, std::size_t readSize = 0,
             beast::test::fail_count* failures = nullptr) {
  asio::io_context ioc;
  beast::test::stream client(ioc);
  if (failures != nullptr) {
    return serveThrough(ioc, beast::test::stream(ioc, *failures), client, input, readSize, handler);
  }
  return serveThrough(ioc, beast::test::stream(ioc), client, input, readSize, handler);
}

// Answers "/read" with what it read of the body, anything else with "ok".
asio::awaitable<void> echoHandler(Response& res, Request& req) {
  res.headers.set("Content-Type", "text/plain");
  if (req.path == "/read") {
    const BodyPrefix body = co_await req.body.read(64);
    res.body = body.failed ? "failed" : "read " + body.data;
  } else {
    res.body = "ok";
  }
}

std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// `wire` with every Date value blanked: runs that straddle a second differ only there.
std::string withoutDates(std::string wire) {
  static constexpr std::string_view kDate = "\r\nDate: ";
  for (std::size_t at = wire.find(kDate); at != std::string::npos;
       at = wire.find(kDate, at + kDate.size())) {
    const std::size_t end = wire.find("\r\n", at + kDate.size());
    if (end == std::string::npos) break;
    wire.erase(at + kDate.size(), end - at - kDate.size());
  }
  return wire;
}

// Three requests that take every step of the loop: a body read after a 100 Continue, a body
// left unread and discarded, and a close with the linger read.
const std::string kEveryStep =
    "POST /read HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
    "Content-Length: 5\r\n\r\nhello"
    "POST /skip HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc"
    "GET /last HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

TEST(Connection, EveryStepServedInOrder) {
  for (std::size_t readSize : {0, 1, 7}) {
    const Served served = serve(kEveryStep, echoHandler, readSize);
    EXPECT_TRUE(served.finished);
    EXPECT_EQ(served.paths, (std::vector<std::string>{"/read", "/skip", "/last"}));
    EXPECT_EQ(countOf(served.wire, "HTTP/1.1 100 Continue\r\n\r\n"), 1u) << readSize;
    EXPECT_NE(served.wire.find("\r\n\r\nread hello"), std::string::npos) << served.wire;
    EXPECT_EQ(countOf(served.wire, "HTTP/1.1 200 OK\r\n"), 3u) << readSize;
    EXPECT_TRUE(served.wire.ends_with("Connection: close\r\n\r\nok")) << served.wire;
  }
}

// Beast's way: fail the first operation of the stream, then the second, and so on until a run
// meets no failure. Every read and every write of the loop fails once, and each failure must
// end the connection quietly or leave the rest of it well served.
TEST(Connection, EveryReadAndWriteMayFail) {
  for (std::size_t readSize : {0, 1, 7}) {
    const Served whole = serve(kEveryStep, echoHandler, readSize);
    int n = 0;
    for (;; ++n) {
      ASSERT_LT(n, 10000) << "the runs never get past the injected failures";
      beast::test::fail_count failures(n);
      testing::internal::CaptureStderr();
      const Served served = serve(kEveryStep, echoHandler, readSize, &failures);
      const std::string log = testing::internal::GetCapturedStderr();
      EXPECT_TRUE(served.finished) << n;
      EXPECT_EQ(log, "") << n;  // an I/O failure is no failure of the server
      EXPECT_LE(served.paths.size(), 3u);
      if (withoutDates(served.wire) == withoutDates(whole.wire)) break;
      // A reply is cut off or never starts; the connection never goes on after a failure
      // with a reply that was not asked for.
      EXPECT_LE(countOf(served.wire, "HTTP/1.1 200 OK\r\n"), served.paths.size()) << n;
    }
    // Each of the reads and writes of the whole run has failed once.
    EXPECT_GE(n, 6) << readSize;
  }
}

TEST(Connection, AFailedContinueFailsTheBodyRead) {
  std::optional<BodyPrefix> seen;
  const Handler reading = [&](Response& res, Request& req) -> asio::awaitable<void> {
    seen = co_await req.body.read(64);
    res.body = "answered";
  };
  asio::io_context ioc;
  beast::test::stream client(ioc);
  const Served served =
      serveThrough(ioc, ContinueFailingStream(ioc), client,
                   "POST /read HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                   "Content-Length: 5\r\n\r\nhello"
                   "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n",
                   0, reading);
  EXPECT_TRUE(served.finished);
  ASSERT_TRUE(seen.has_value());
  // The client never got the go-ahead, so it never sends the body: not a body cut short.
  EXPECT_TRUE(seen->failed);
  EXPECT_FALSE(seen->truncated);
  EXPECT_EQ(seen->data, "");
  EXPECT_EQ(served.paths, std::vector<std::string>{"/read"});
  EXPECT_EQ(countOf(served.wire, "HTTP/1.1 "), 1u) << served.wire;
  EXPECT_NE(served.wire.find("\r\nConnection: close\r\n"), std::string::npos) << served.wire;
}

TEST(Connection, AFailedHandlerClosesWithoutAReplyAndIsLogged) {
  const Handler throwing = [](Response&, Request&) -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  };
  testing::internal::CaptureStderr();
  const Served served =
      serve("GET /a HTTP/1.1\r\nHost: localhost\r\n\r\nGET /b HTTP/1.1\r\nHost: localhost\r\n\r\n",
            throwing);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(served.finished);
  EXPECT_EQ(served.wire, "");
  EXPECT_EQ(served.paths, std::vector<std::string>{"/a"});
  EXPECT_NE(log.find(" request from 192.0.2.7:4242 failed, connection closed without a reply: "
                     "boom\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(countOf(log, "\n"), 1u);
}

TEST(Connection, TheBodyGoesToTheSocketUncopied) {
  std::vector<const char*> sources;
  const char* body = nullptr;
  const Handler big = [&](Response& res, Request&) -> asio::awaitable<void> {
    res.body.assign(1 << 20, 'x');
    body = res.body.data();
    co_return;
  };
  asio::io_context ioc;
  beast::test::stream client(ioc);
  const Served served = serveThrough(ioc, RecordingStream(ioc, sources), client,
                                     "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", 0, big);
  ASSERT_TRUE(served.finished);
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(served.wire.ends_with("\r\n\r\n" + std::string(1 << 20, 'x')));
  EXPECT_NE(std::find(sources.begin(), sources.end(), body), sources.end())
      << "the body was copied before it was written";
}

TEST(Connection, HigherMinorVersionServedAsHttp11HoweverItArrives) {
  for (std::size_t readSize : {0, 1, 2, 7}) {
    const Served served = serve(
        "GET /a HTTP/1.2\r\nHost: localhost\r\n\r\nGET /b HTTP/1.7\r\nHost: localhost\r\n\r\n",
        echoHandler, readSize);
    EXPECT_EQ(served.paths, (std::vector<std::string>{"/a", "/b"})) << readSize;
    EXPECT_EQ(countOf(served.wire, "HTTP/1.1 200 OK\r\n"), 2u) << readSize;
  }
}

TEST(Connection, EmptyLinesBeforeARequestAreIgnoredHoweverTheyArrive) {
  const std::string request = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string crlf = "\r\n";
  struct Case {
    const char* what;
    std::string input;
    std::vector<std::string> paths;  // of the requests served
    bool refused;                    // a 400 ends the connection
  };
  const Case cases[] = {
      {"one before the first request", crlf + request, {"/a"}, false},
      {"after a body, before the next",
       crlf + crlf + crlf + crlf + request + crlf + request,
       {"/a", "/a"},
       false},
      {"one too many", crlf + crlf + crlf + crlf + crlf + request, {}, true},
      {"only empty lines, then the end", crlf + crlf, {}, false},
  };
  for (std::size_t readSize : {0, 1, 7}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const Served served = serve(c.input, echoHandler, readSize);
      EXPECT_TRUE(served.finished) << readSize;
      EXPECT_EQ(served.paths, c.paths) << readSize;
      EXPECT_EQ(countOf(served.wire, "HTTP/1.1 200 OK\r\n"), c.paths.size()) << readSize;
      EXPECT_EQ(served.wire.starts_with("HTTP/1.1 400 Bad Request\r\n"), c.refused)
          << readSize << ": " << served.wire;
    }
  }
}

TEST(Connection, RefusalsComeBeforeTheHandler) {
  struct Case {
    const char* what;
    std::string input;
    std::string_view statusLine;
  };
  const Case cases[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"invalid Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Before the handler, so before the cross-origin wrapper that answers OPTIONS.
      {"foreign Host", "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\n"},
      {"foreign Host on a preflight", "OPTIONS /health HTTP/1.1\r\nHost: example.org:8788\r\n\r\n",
       "HTTP/1.1 421 Misdirected Request\r\n"},
      {"gzip", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      // Smuggling: were the no-break space trimmed as white space, the coding would pass as
      // chunked while the parser frames no body, and the next request would be the body.
      {"no-break space before chunked",
       "GET /auth/status HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \xC2\xA0"
       "chunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"ideographic space after chunked",
       "GET /auth/status HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: "
       "chunked\xE3\x80\x80\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"length beside chunked",
       "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"bad field", "GET / HTTP/1.1\r\nHost: localhost\r\nno colon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    const Served served =
        serve(c.input + "GET /next HTTP/1.1\r\nHost: localhost\r\n\r\n", echoHandler);
    EXPECT_TRUE(served.finished) << c.what;
    EXPECT_TRUE(served.paths.empty()) << c.what;
    EXPECT_TRUE(served.wire.starts_with(c.statusLine)) << c.what << ": " << served.wire;
    EXPECT_NE(served.wire.find("\r\nConnection: close\r\n"), std::string::npos) << c.what;
    EXPECT_EQ(countOf(served.wire, "HTTP/1.1 "), 1u) << c.what;
  }
}

}  // namespace
}  // namespace kestrelane
