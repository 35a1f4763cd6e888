/*
 * Drives the HTTP/1 wire functions from raw request bytes to a framed reply: request line, Host
 * and target checks, the verdict on a header or a failed read, whether the connection stays open,
 * and the reply head. Most tests are a local `Case` table and one loop, with `what` or the input
 * itself naming the row that failed. Tests that need a parsed request feed a literal header block
 * through `parseHeader`, so no socket is involved. The two `Exchange` tests at the end work on
 * spares kept per thread, so the order in which exchanges are taken and given back matters there.
 */
#include "http_wire.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelane::wire {
namespace {

// Parses the header block `bytes` into `parser`, which must then hold a whole header.
void parseHeader(RequestParser& parser, std::string bytes) {
  beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  // A fatal assertion returns from this helper only, which is also why the helper returns void.
  // The calling test carries on with its own expectations, so one bad block can report twice.
  ASSERT_FALSE(ec) << ec.message() << " for " << bytes;
  ASSERT_TRUE(parser.is_header_done()) << bytes;
}

// The function edits the buffer in place and returns whether the bytes may go to the parser now.
// It holds back a line that already shows a minor digit above 1 but not yet its CRLF: "HTTP/1.2"
// waits, while "HTTP/1." goes on because no digit has been seen. The rewrite swaps one digit for
// another, so the length stays the same.
TEST(ReadyRequestLine, HigherMinorVersionsBecomeHttp11) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;  // the bytes afterwards
    bool ready;
  };
  const Case cases[] = {
      {"1.2 rewritten", "GET / HTTP/1.2\r\nHost: localhost\r\n",
       "GET / HTTP/1.1\r\nHost: localhost\r\n", true},
      {"1.9 rewritten", "GET / HTTP/1.9\r\n", "GET / HTTP/1.1\r\n", true},
      {"1.1 untouched", "GET / HTTP/1.1\r\n", "GET / HTTP/1.1\r\n", true},
      {"1.0 untouched", "GET / HTTP/1.0\r\n", "GET / HTTP/1.0\r\n", true},
      {"2.0 left to the parser", "PRI * HTTP/2.0\r\n", "PRI * HTTP/2.0\r\n", true},
      {"two-digit minor left to the parser", "GET / HTTP/1.12\r\n", "GET / HTTP/1.12\r\n", true},
      {"bare LF left to the parser", "GET / HTTP/1.2\nHost: x\n", "GET / HTTP/1.2\nHost: x\n",
       true},
      {"only the request line", "GET / HTTP/1.1\r\nVia: HTTP/1.2\r\n",
       "GET / HTTP/1.1\r\nVia: HTTP/1.2\r\n", true},
      // The parser refuses 1.2 as soon as it sees the digit, so the line waits for its end.
      {"ends after the minor digit", "GET / HTTP/1.2", "GET / HTTP/1.2", false},
      {"ends before its LF", "GET / HTTP/1.3\r", "GET / HTTP/1.3\r", false},
      {"ends before the minor digit", "GET / HTTP/1.", "GET / HTTP/1.", true},
      {"ends inside the target", "GET /au", "GET /au", true},
      {"garbage without a line end", "\x01\x02", "\x01\x02", true},
  };
  for (const Case& c : cases) {
    // The function writes into its input, so each row works on a copy of the const table entry.
    std::string data = c.in;
    EXPECT_EQ(readyRequestLine(data.data(), data.size()), c.ready) << c.what;
    // Compared for the rows that are not ready too: a line that waits must come back unchanged,
    // since more bytes will be appended to it.
    EXPECT_EQ(data, c.out) << c.what;
  }
}

// The count of dropped lines is carried from call to call, so the limit of four holds for a
// request however its bytes are split. Starting at 3 with two CRLFs in the data, one is dropped (2
// bytes, count 4) and the second stays for the parser.
TEST(SkipEmptyLines, AFewCrlfBeforeTheRequestLine) {
  struct Case {
    const char* what;
    std::string_view data;
    std::size_t before;  // empty lines already dropped for this request
    // Length to drop from the front of `data`, two for each empty line. A trailing CR is not
    // included until its LF has arrived.
    std::size_t bytes;
    // True when the data ends in a CR that may be half of an empty line: "\r\n\r" drops 2 bytes,
    // counts one line and waits for the byte after the last CR.
    bool waits;
    std::size_t after;
  };
  const Case cases[] = {
      {"none", "GET / HTTP/1.1\r\n", 0, 0, false, 0},
      {"one", "\r\nGET /", 0, 2, false, 1},
      {"as many as are ignored", "\r\n\r\n\r\n\r\nGET /", 0, 8, false, 4},
      {"one more is left to the parser", "\r\n\r\n\r\n\r\n\r\nGET /", 0, 8, false, 4},
      {"counted across reads", "\r\n\r\nGET /", 3, 2, false, 4},
      {"a CR at the end may be one", "\r\n\r", 0, 2, true, 1},
      {"a lone CR", "\r", 0, 0, true, 0},
      {"CR without LF is left to the parser", "\rGET /", 0, 0, false, 0},
      {"a bare LF is left to the parser", "\nGET /", 0, 0, false, 0},
      {"nothing", "", 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    // In and out: passed as the count so far and raised by the call, hence a local copy.
    std::size_t ignored = c.before;
    const EmptyLines got = skipEmptyLines(c.data, ignored);
    EXPECT_EQ(got.bytes, c.bytes) << c.what;
    EXPECT_EQ(got.waits, c.waits) << c.what;
    EXPECT_EQ(ignored, c.after) << c.what;
  }
}

// Syntax alone is judged here, so names that are not the loopback pass. The empty value passes as
// well; `classifyHeader` is what later turns an empty Host away, as foreign. After a closing
// bracket nothing but a port may follow, and a percent sign needs two hex digits.
TEST(ValidHost, FollowsTheUriGrammar) {
  struct Case {
    std::string_view value;
    bool valid;
  };
  const Case cases[] = {
      {"", true},  // allowed for a target without authority (RFC 9112 3.2)
      {"example.org", true},
      {"127.0.0.1:8788", true},
      {"localhost:", true},  // an empty port is allowed by RFC 3986
      {"[::1]:8788", true},
      {"[v1.fe80::a+en1]", true},
      {"a%2Db", true},
      {"sub-delims!$&'()*+,;=", true},
      {"a b", false},
      {"a:8x", false},
      {"a:80:90", false},
      {"a/b", false},
      {"a?b", false},
      {"user@a", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"a%2", false},
      {"a%zz", false},
      {"caf\xc3\xa9", false},
      {"a\tb", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validHost(c.value), c.valid) << c.value;
}

// Names are compared as text, without regard to letter case and with the port set aside. Other
// spellings of an address are not normalised, so "127.1" and the long form of ::1 are refused. A
// name under localhost needs a label before the dot: "console.localhost" passes, ".localhost" and
// "evillocalhost" do not.
TEST(NamesLoopback, LoopbackNamesOnly) {
  struct Case {
    std::string_view host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8788", true},
      {"localhost", true},
      {"LocalHost:80", true},
      {"console.localhost", true},
      {"a.b.LOCALHOST:8788", true},
      {"[::1]", true},
      {"[::1]:8788", true},
      // A rebound name is any name at all.
      {"example.org", false},
      {"example.org:8788", false},
      {"localhost.example.org", false},
      {"evillocalhost", false},
      {".localhost", false},
      {"localhost.", false},
      {"127.0.0.2", false},
      {"127.1", false},
      {"2130706433", false},
      {"[::2]", false},
      {"[0:0:0:0:0:0:0:1]", false},
      {"[::ffff:127.0.0.1]", false},
      {"", false},
      {"[::1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(namesLoopback(c.host), c.loopback) << c.host;
}

TEST(SplitTarget, OriginAndAbsoluteForms) {
  struct Case {
    std::string_view target;
    bool ok;
    std::string_view path, query;
  };
  const Case cases[] = {
      {"/auth/status", true, "/auth/status", ""},
      {"/auth/status?x=1&y", true, "/auth/status", "x=1&y"},
      {"/?", true, "/", ""},
      {"/a?b?c", true, "/a", "b?c"},  // the first "?" starts the query
      {"*", true, "*", ""},
      {"http://127.0.0.1:8788/auth/status?x", true, "/auth/status", "x"},
      {"http://host", true, "", ""},
      {"http://host?q", true, "", "q"},
      {"example.org/x", false, "", ""},
      {"://host/x", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto got = splitTarget(c.target);
    // Fatal, because a mismatch here could leave `got` empty and the lines below dereference it.
    ASSERT_EQ(got.has_value(), c.ok) << c.target;
    // Refused targets have no parts to compare; the empty `path` and `query` in their rows are
    // placeholders.
    if (!got) continue;
    EXPECT_EQ(got->path, c.path) << c.target;
    EXPECT_EQ(got->query, c.query) << c.target;
  }
}

// Each block gets a single verdict, so the order of the checks shows. Two Host fields "a" and "b"
// are both foreign, yet the answer is `badHost`: the field must be single and valid before its
// name is weighed. For an absolute target the Host field still decides, so example.org in the
// target passes beside a loopback Host. A transfer coding other than plain chunked is refused even
// when a Content-Length is present.
TEST(ClassifyHeader, FramingHostAndTarget) {
  struct Case {
    const char* what;
    std::string block;
    Refusal refusal;
  };
  const Case cases[] = {
      {"plain request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", Refusal::none},
      {"chunked", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n",
       Refusal::none},
      {"chunked in capitals",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: CHUNKED\r\n\r\n", Refusal::none},
      {"gzip alone", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
       Refusal::notImplemented},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       Refusal::notImplemented},
      {"gzip beside a length",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
       Refusal::notImplemented},
      // Field values lose SP and HTAB only (RFC 9110 5.5). Any other space, Unicode ones
      // included, makes a coding the parser does not read as chunked: it would frame no body and
      // take the body for the next request.
      {"chunked after HTAB",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding:\tchunked\t\r\n\r\n",
       Refusal::none},
      {"chunked after U+00A0",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \xC2\xA0"
       "chunked\r\n\r\n",
       Refusal::notImplemented},
      {"chunked before U+00A0",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\xC2\xA0\r\n\r\n",
       Refusal::notImplemented},
      {"chunked after U+2003",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \xE2\x80\x83"
       "chunked\r\n\r\n",
       Refusal::notImplemented},
      {"chunked after U+0085",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \xC2\x85"
       "chunked\r\n\r\n",
       Refusal::notImplemented},
      {"chunked after U+3000",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \xE3\x80\x80"
       "chunked\r\n\r\n",
       Refusal::notImplemented},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", Refusal::badHost},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n",
       Refusal::badHost},
      {"invalid Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::badHost},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", Refusal::none},
      {"foreign Host", "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n", Refusal::foreignHost},
      {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", Refusal::foreignHost},
      {"HTTP/1.0 with a foreign Host", "GET / HTTP/1.0\r\nHost: example.org\r\n\r\n",
       Refusal::foreignHost},
      {"asterisk, foreign Host", "OPTIONS * HTTP/1.1\r\nHost: example.org\r\n\r\n",
       Refusal::foreignHost},
      {"absolute form, loopback Host",
       "GET http://example.org/ HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n\r\n", Refusal::none},
      {"HTTP/1.0 with two Host fields", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       Refusal::badHost},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: localhost\r\n\r\n", Refusal::none},
      {"target without scheme", "GET example.org/x HTTP/1.1\r\nHost: localhost\r\n\r\n",
       Refusal::badTarget},
  };
  for (const Case& c : cases) {
    // A Beast parser reads one message and cannot be used again, so each row needs its own.
    RequestParser parser;
    parseHeader(parser, c.block);
    EXPECT_EQ(classifyHeader(parser), c.refusal) << c.what;
  }
}

// Trimming touches the two ends only and knows just two characters. Vertical tab and form feed,
// which `isspace` would accept, must stay, as must the bytes of Unicode spaces; otherwise a value
// the parser does not read as chunked would look like it here.
TEST(TrimFieldValue, SpaceAndTabOnly) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \tchunked\t ", "chunked"},
      {"a b", "a b"},
      {"   ", ""},
      {"", ""},
      {"\xC2\xA0"
       "chunked",
       "\xC2\xA0"
       "chunked"},                                     // U+00A0 is no optional white space
      {"chunked\xE2\x80\x83", "chunked\xE2\x80\x83"},  // nor is U+2003
      {"\vx\f", "\vx\f"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimFieldValue(c.in), c.out) << c.in;
}

// The answer needs both HTTP/1.1 and the token, compared without regard to letter case. A no-break
// space in front makes it a different value.
TEST(ExpectsContinue, OnlyTheTokenItself) {
  struct Case {
    const char* what;
    std::string block;
    bool expects;
  };
  const Case cases[] = {
      {"asked", "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n\r\n", true},
      {"in capitals", "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: 100-CONTINUE\r\n\r\n", true},
      {"not asked", "POST / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
      {"HTTP/1.0 knows no 100", "POST / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", false},
      {"after a no-break space",
       "POST / HTTP/1.1\r\nHost: localhost\r\nExpect: \xC2\xA0"
       "100-continue\r\n\r\n",
       false},
  };
  for (const Case& c : cases) {
    RequestParser parser;
    parseHeader(parser, c.block);
    EXPECT_EQ(expectsContinue(parser), c.expects) << c.what;
  }
}

// The error code decides first; the header size matters when the read succeeded, and the limit
// itself is still allowed. A bad version is split by the buffered bytes: "PRI * HTTP/2.0" is the
// HTTP/2 preface, "GET / HTTP/3.0" an ordinary bad request. A stream that ended or failed closes
// without a reply being chosen, even after half a request.
TEST(ClassifyRead, HowAReadEnded) {
  using http::error;
  struct Case {
    const char* what;
    // A default-constructed code, written `{}` in the table, means success.
    beast::error_code ec;
    std::size_t headerBytes;
    std::string_view buffered;
    Refusal refusal;
  };
  const Case cases[] = {
      {"a whole header", {}, 100, "", Refusal::none},
      {"a whole header just at the limit", {}, kMaxHeaderBytes, "", Refusal::none},
      {"a whole header one byte over", {}, kMaxHeaderBytes + 1, "", Refusal::headerTooLarge},
      {"parser's header limit", error::header_limit, 0, "", Refusal::headerTooLarge},
      {"read buffer full", error::buffer_overflow, 0, "", Refusal::headerTooLarge},
      {"HTTP/2 preface", error::bad_version, 0, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       Refusal::http2Preface},
      {"other bad version", error::bad_version, 0, "GET / HTTP/3.0\r\n", Refusal::badRequest},
      {"bad field", error::bad_field, 0, "", Refusal::badRequest},
      {"bad length", error::bad_content_length, 0, "", Refusal::badRequest},
      {"nothing before the end", error::end_of_stream, 0, "", Refusal::quietClose},
      {"half a request before the end", error::partial_message, 0, "GET /", Refusal::quietClose},
      {"a failed read", boost::asio::error::connection_reset, 0, "", Refusal::quietClose},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyRead(c.ec, c.headerBytes, c.buffered), c.refusal) << c.what;
  }
}

// Only refusals that get an answer are listed; `none`, `http2Preface` and `quietClose` have no
// row. `badRequest` and `badTarget` share status 400 and differ in the text alone, so the body is
// compared in full.
TEST(RefusalReply, PlainTextAndClose) {
  struct Case {
    Refusal refusal;
    http::status status;
    std::string_view body;
  };
  const Case cases[] = {
      {Refusal::badRequest, http::status::bad_request, "400 Bad Request"},
      {Refusal::badTarget, http::status::bad_request, "400 Bad Request: malformed target"},
      {Refusal::badHost, http::status::bad_request,
       "400 Bad Request: missing, repeated or invalid Host"},
      {Refusal::foreignHost, http::status::misdirected_request,
       "421 Misdirected Request: Host must name the loopback (127.0.0.1, localhost or [::1])"},
      {Refusal::headerTooLarge, http::status::request_header_fields_too_large,
       "431 Request Header Fields Too Large"},
      {Refusal::notImplemented, http::status::not_implemented, "501 Not Implemented"},
  };
  for (const Case& c : cases) {
    const Response res = refusalReply(c.refusal);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(res.close);
  }
}

// The connection survives only if all conditions agree: the version's default or the Connection
// field allows it, the reply does not close, reading the body did not fail, and any body still
// unread can be skipped. A declared rest of up to 262144 bytes is skipped, one byte more closes. A
// chunked rest has no known length and does not close by itself.
TEST(KeepsAlive, VersionFieldsAndBodyLeft) {
  struct Case {
    const char* what;
    std::string block;
    // What the parser cannot know, handed over by the caller. All three are plain bools next to
    // each other in the call, so swapped arguments would still compile.
    bool replyCloses, bodyFailed, waitsForContinue;
    bool keeps;
  };
  // A `std::string` and not a literal, so that the rows can append their own fields with `+`.
  const std::string post = "POST / HTTP/1.1\r\nHost: localhost\r\n";
  const Case cases[] = {
      {"HTTP/1.1", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false, false, false, true},
      {"HTTP/1.1 close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, false, false},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", false, false, false, false},
      {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, false,
       false, true},
      {"HTTP/1.0 keep-alive with a transfer coding (RFC 9112 6.1)",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       false, false, false},
      {"the reply closes", "GET / HTTP/1.1\r\n\r\n", true, false, false, false},
      {"reading the body failed", post + "Content-Length: 5\r\n\r\n", false, true, false, false},
      {"short body left", post + "Content-Length: 5\r\n\r\n", false, false, false, true},
      {"body left at the discard limit", post + "Content-Length: 262144\r\n\r\n", false, false,
       false, true},
      {"body left beyond the discard limit", post + "Content-Length: 262145\r\n\r\n", false, false,
       false, false},
      {"chunked body left, length unknown", post + "Transfer-Encoding: chunked\r\n\r\n", false,
       false, false, true},
      {"client waits for 100 Continue", post + "Content-Length: 5\r\n\r\n", false, false, true,
       false},
      {"100 Continue moot without a body", "GET / HTTP/1.1\r\n\r\n", false, false, true, true},
  };
  for (const Case& c : cases) {
    RequestParser parser;
    // Only the header is fed in, so a declared body counts as entirely unread: "Content-Length: 5"
    // leaves 5 bytes. That is also why a client waiting for 100 Continue costs the connection: it
    // may or may not send those bytes, and the next request could not be told from them.
    parseHeader(parser, c.block);
    EXPECT_EQ(keepsAlive(parser, c.replyCloses, c.bodyFailed, c.waitsForContinue), c.keeps)
        << c.what;
  }
}

// `frameReply` settles the fields and `serializeHead` then writes them. Connection appears only
// where the outcome differs from the version's default: "close" for a closed 1.1 reply,
// "keep-alive" for a kept 1.0 one.
TEST(FrameReply, LengthConnectionAndHead) {
  struct Case {
    const char* what;
    http::status status;
    // Beast's numbering, major times ten plus minor: 11 is HTTP/1.1.
    unsigned version;
    bool keepAlive;
    std::string head;
  };
  const Case cases[] = {
      {"HTTP/1.1 kept", http::status::ok, 11, true,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\n\r\n"},
      {"HTTP/1.1 closed", http::status::not_found, 11, false,
       "HTTP/1.1 404 Not Found\r\nX-A: 1\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 kept", http::status::ok, 10, true,
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\n"},
      {"HTTP/1.0 closed", http::status::ok, 10, false,
       "HTTP/1.0 200 OK\r\nX-A: 1\r\nContent-Length: 4\r\n\r\n"},
      {"204 has no length", http::status::no_content, 11, true,
       "HTTP/1.1 204 No Content\r\nX-A: 1\r\n\r\n"},
      {"304 has no length", http::status::not_modified, 11, true,
       "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Response res;
    res.status = c.status;
    res.headers.add("X-A", "1");
    res.headers.add("Content-Length", "99");   // a stale length is replaced
    res.headers.add("Connection", "upgrade");  // and so is what the handler said
    // Four bytes, hence "Content-Length: 4" in the expected heads. The 204 and 304 rows get this
    // body too, and must still lose the stale length without gaining a new one.
    res.body = "body";
    frameReply(res, c.version, c.keepAlive);
    // The whole head is compared as one string, which also fixes the order: the handler's field
    // first, then the length, then Connection.
    EXPECT_EQ(serializeHead(res, c.version), c.head) << c.what;
  }
}

// The second argument says whether the request was HEAD, which suppresses the body whatever the
// status.
TEST(SendsBody, NotForHeadNorBodilessStatuses) {
  Response res;
  res.body = "x";
  EXPECT_TRUE(sendsBody(res, false));
  EXPECT_FALSE(sendsBody(res, true));
  // Both ends of the 1xx range are tried. 199 has no name in `http::status`, but the enum has a
  // fixed underlying type, so the cast is well defined.
  for (unsigned code : {100u, 101u, 199u, 204u, 304u}) {
    res.status = static_cast<http::status>(code);
    EXPECT_FALSE(sendsBody(res, false)) << code;
    EXPECT_TRUE(statusHasNoBody(res.status)) << code;
  }
  // 205 is treated like any other status here, not as a bodiless one.
  for (unsigned code : {200u, 205u, 301u, 400u, 500u}) {
    EXPECT_FALSE(statusHasNoBody(static_cast<http::status>(code))) << code;
  }
}

TEST(RequestParser, LimitsOfAFreshParser) {
  RequestParser parser;
  // The field value alone is as long as the limit, so the request line before it pushes the block
  // over. No line end follows: the limit must trip on an unfinished header, not make the parser
  // ask for more.
  std::string block =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a');
  beast::error_code ec;
  parser.put(boost::asio::buffer(block), ec);
  EXPECT_EQ(ec, http::error::header_limit);

  RequestParser large;
  // The length does not fit in 32 bits and is far above Beast's default body limit for requests,
  // so the header would already be refused here if that default were still in force.
  parseHeader(large, "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 99999999999\r\n\r\n");
  EXPECT_EQ(large.content_length_remaining().value_or(0), 99999999999u);  // no body limit
}

// An exchange comes back from a request as a fresh one: nothing of the last request's reply (its
// status, fields, body, close) may reach the next one served on the thread, and what a large
// request grew is not kept.
TEST(Exchange, ComesBackEmptiedAndWithinBounds) {
  struct Case {
    const char* what;
    // Sizes to grow the request and reply fields, the reply body and the serialized head to.
    std::size_t fieldBytes, bodyBytes, headBytes;
    bool keepsRoom;  // the buffers come back with their room
  };
  // Each of the last three rows exceeds one bound by a single byte and keeps the other sizes
  // small, so a bound that is not applied shows up in its own row.
  const Case cases[] = {
      {"a small request", 100, 100, 300, true},
      {"large fields", kKeptFieldBytes + 1, 100, 300, false},
      {"a large body", 100, kKeptBodyBytes + 1, 300, false},
      {"a large head", 100, 100, kKeptHeadBytes + 1, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Exchange> used = takeExchange();
    // The parser is an optional, built for each request with `requestFields` passed to it. Both
    // sides are checked afterwards: the optional must be empty and the fields must not hold X-A.
    used->parser.emplace(used->requestFields);
    parseHeader(*used->parser, "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " +
                                   std::string(c.fieldBytes, 'a') + "\r\n\r\n");
    Response& res = used->response;
    res.status = http::status::not_found;
    res.headers.add("X-Reply", std::string(c.fieldBytes, 'b'));
    res.body.assign(c.bodyBytes, 'c');
    res.close = true;
    used->head.assign(c.headBytes, 'd');
    // Noted before the move, since `used` no longer owns the exchange after it.
    const Exchange* const address = used.get();
    recycleExchange(std::move(used));

    const std::unique_ptr<Exchange> next = takeExchange();
    // The exchange given back last is the first to be handed out, so the same object must return
    // even if the thread holds other spares.
    EXPECT_EQ(next.get(), address) << c.what << ": kept for the thread's next request";
    EXPECT_FALSE(next->parser) << c.what;
    EXPECT_EQ(next->requestFields.count("X-A"), 0u) << c.what;
    EXPECT_EQ(next->response.status, http::status::ok) << c.what;
    EXPECT_EQ(next->response.headers.count("X-Reply"), 0u) << c.what;
    EXPECT_TRUE(next->response.body.empty()) << c.what;
    EXPECT_FALSE(next->response.close) << c.what;
    // Capacity and not size: clearing a string keeps its memory, so an emptied but still huge
    // buffer would pass the check above and fail this one.
    EXPECT_LE(next->response.body.capacity(), kKeptBodyBytes) << c.what;
    EXPECT_LE(next->head.capacity(), kKeptHeadBytes) << c.what;
    // A false `keepsRoom` merely skips these lower bounds. The 100 and 300 bytes of the small row
    // are more than a string stores inside itself, so a newly made string would fail them and the
    // buffers must really have been reused.
    if (c.keepsRoom) {
      EXPECT_GE(next->response.body.capacity(), c.bodyBytes) << c.what;
      EXPECT_GE(next->head.capacity(), c.headBytes) << c.what;
    }
  }
}

TEST(Exchange, AThreadKeepsAFewSpares) {
  std::vector<std::unique_ptr<Exchange>> inUse;
  // All are held at the same time, so they are distinct objects, three more than the thread may
  // keep. Taking them also uses up spares that an earlier test left behind.
  for (std::size_t i = 0; i < kSpareExchanges + 3; ++i) inUse.push_back(takeExchange());
  std::vector<const Exchange*> given;
  for (auto& exchange : inUse) {
    // Addresses in the order of return. Just the first `kSpareExchanges` entries are read again;
    // the exchanges behind the others are gone by then.
    given.push_back(exchange.get());
    recycleExchange(std::move(exchange));
  }
  // The last ones given back were freed; the first kSpareExchanges come back, last in first out.
  for (std::size_t i = kSpareExchanges; i-- > 0;) {
    // The temporary frees its exchange at the end of the statement instead of giving it back, so
    // the next round reaches the spare beneath it.
    EXPECT_EQ(takeExchange().get(), given[i]) << i;
  }
}

}  // namespace
}  // namespace kestrelane::wire
