// The pieces of HTTP/1.1 on the wire that need no stream: the request parser and its limits,
// what the layer refuses before any handler runs and how, splitting a request target, and
// framing and serialising a reply (RFC 9112).
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_message.hpp"

namespace kestrelane::wire {

namespace beast = boost::beast;

// The parser and the read buffer may hold one byte more than the header limit, so that a block
// just over the limit is measured (and refused) rather than cut at an arbitrary point.
inline constexpr std::size_t kReadBufferLimit = kMaxHeaderBytes + 1;

// Parses one request into fields of our own (Beast's own field container refuses values over
// 64 KiB, well inside the header limit) and hands body bytes to whoever asked for them. A fresh
// parser takes header blocks up to kReadBufferLimit and bodies of any length.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser();
  // Parses the fields into `fields`, cleared first (its capacity kept), which must outlive the
  // parser.
  explicit RequestParser(HeaderList& fields);

  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  http::verb verb() const { return verb_; }
  const HeaderList& fields() const { return fields_; }
  // Whether the request line has been parsed (and so left the read buffer).
  bool requestLineParsed() const { return requestLineParsed_; }

  // The next `room` body bytes are appended to `sink`, or dropped when it is null; then the
  // parser stops with need_buffer until given more room.
  void setBodySink(std::string* sink, std::size_t room) {
    sink_ = sink;
    room_ = room;
  }

 private:
  void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    fields_.add(name, value);
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}
  std::size_t take(std::string_view body, beast::error_code& ec);

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  http::verb verb_ = http::verb::unknown;
  bool requestLineParsed_ = false;
  HeaderList ownFields_;
  HeaderList& fields_;
  std::string* sink_ = nullptr;
  std::size_t room_ = 0;
};

// Readies the start of `data`, a request line not yet parsed, for the parser, which knows only
// HTTP/1.0 and HTTP/1.1: a complete line ending in another HTTP/1.x version is rewritten in
// place to HTTP/1.1, which is how RFC 9110 2.5 says to serve a higher minor version. Gives
// false when `data` ends inside such a version, as the parser would refuse it before its line
// is complete: wait for more bytes.
bool readyRequestLine(char* data, std::size_t size);

// RFC 9112 2.2: a server should ignore at least one empty line (CRLF) before a request line,
// which some clients send after a request body. This many are ignored; further ones reach the
// parser, which refuses them.
inline constexpr std::size_t kIgnoredEmptyLines = 4;

// The empty lines at the start of `data`, where a request line is due, that are to be dropped.
struct EmptyLines {
  std::size_t bytes = 0;  // drop these
  bool waits = false;     // what follows them may still turn out an empty line: read more first
};
// `ignored` counts the empty lines already dropped before this request's line; it is updated.
EmptyLines skipEmptyLines(std::string_view data, std::size_t& ignored);

// The layer's own answers to a request it does not pass to the handler.
enum class Refusal {
  none,            // serve the request
  quietClose,      // the client went away or stopped mid-request: close without a reply
  badRequest,      // 400: cannot be parsed
  badTarget,       // 400: a target in no form we know
  badHost,         // 400: an HTTP/1.1 request without one valid Host field
  foreignHost,     // 421: a Host that names no loopback address (see namesLoopback)
  headerTooLarge,  // 431
  notImplemented,  // 501: a transfer coding other than chunked
  http2Preface,    // the HTTP/2 preface: handed to the handler as a request for "*"
};

// What to do after reading a header block ended with `ec`, having taken `headerBytes` bytes;
// `buffered` is what the read buffer still holds.
Refusal classifyRead(const beast::error_code& ec, std::size_t headerBytes,
                     std::string_view buffered);
// What to do with a header block that parsed.
Refusal classifyHeader(const RequestParser& request);
// The plain-text reply of a refusal that has one.
Response refusalReply(Refusal refusal);

// A field value without the optional white space around it, which is SP and HTAB alone (RFC
// 9110 5.5). Not trimSpace: the parser frames the body by the value as it is, so a coding that
// reads as "chunked" only after other white space is removed is one the parser does not know.
std::string_view trimFieldValue(std::string_view value);

// Whether an HTTP/1.1 request waits for "100 Continue" before it sends its body (RFC 9110
// 10.1.1).
bool expectsContinue(const RequestParser& request);

// RFC 9112 3.2 and RFC 3986 3.2.2: uri-host [ ":" port ], or empty.
bool validHost(std::string_view value);

// Whether a valid Host value names the loopback: "127.0.0.1", "localhost", a name ending in
// ".localhost" (RFC 6761 6.3) or "[::1]", in any letter case, with or without a port. The
// listener is on the loopback only, yet a web page can still reach it through a name of its own
// that it has re-pointed at 127.0.0.1 (DNS rebinding): the browser then sends that name, and
// takes the reply for one from the page's own origin, which no cross-origin policy guards.
bool namesLoopback(std::string_view host);

// The path and query of a target in origin or absolute form; "*" is its own path. Nothing
// for an absolute form without a scheme.
struct Target {
  std::string_view path, query;
};
std::optional<Target> splitTarget(std::string_view target);

// Whether the connection may carry another request after this one: what the request's version
// and Connection field ask for, unless the reply closes, reading the body failed, the client
// still waits for a 100 Continue that never came (so it never sends the body), the unread rest
// of the body is too long to discard, or HTTP/1.0 came with a transfer coding (RFC 9112 6.1).
bool keepsAlive(const RequestParser& request, bool replyCloses, bool bodyFailed,
                bool waitsForContinue);

// An unread request body is discarded up to this size so that the connection can carry the next
// request; a longer one closes the connection after the reply.
inline constexpr std::uint64_t kDiscardLimit = 256 * 1024;

bool statusHasNoBody(http::status status);
// Sets the framing fields of `res` (Content-Length, Connection) for `version` (10 or 11).
void frameReply(Response& res, unsigned version, bool keepAlive);
// The status line and the fields of `res`, ended by the empty line; the second form writes them
// over `out`, whose capacity is kept.
std::string serializeHead(const Response& res, unsigned version);
void serializeHead(const Response& res, unsigned version, std::string& out);
// Whether the reply's body goes on the wire.
bool sendsBody(const Response& res, bool answersHead);

// What one request in hand needs beyond the connection's read buffer: the parser, the request's
// fields, the reply and its serialised head. A connection takes one when a request arrives and
// gives it back when the reply is sent; it is then kept for the next request on the same thread,
// so that an idle connection holds none of it and a loop that serves one request after another
// allocates none of it again.
struct Exchange {
  std::optional<RequestParser> parser;  // parses into requestFields
  HeaderList requestFields;
  Response response;
  std::string head;
};

// A reply rarely carries more fields than this: the Date, three cross-origin fields, the
// content type and length, nosniff and Connection.
inline constexpr std::size_t kReplyFields = 8;
inline constexpr std::size_t kReplyFieldBytes = 512;
// A thread keeps at most this many exchanges, each with at most these buffers: what a request
// grows beyond them (a large header block, a large reply) goes back to the allocator with it.
inline constexpr std::size_t kSpareExchanges = 4;
inline constexpr std::size_t kKeptFieldBytes = 4096;
inline constexpr std::size_t kKeptHeadBytes = 4096;
inline constexpr std::size_t kKeptBodyBytes = 16384;

// A spare exchange of this thread, or a new one: no parser, empty lists, a 200 reply.
std::unique_ptr<Exchange> takeExchange();
// Keeps `exchange` for this thread's next takeExchange(), emptied and within the bounds above, or
// frees it when the thread has enough spares (or is ending).
void recycleExchange(std::unique_ptr<Exchange> exchange);

// "Sun, 06 Nov 1994 08:49:37 GMT" for the current second, formatted once per second per thread.
std::string_view httpDate();

}  // namespace kestrelane::wire
