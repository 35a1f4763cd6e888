// One HTTP/1.1 connection: reads requests with explicit limits, hands each to the handler and
// writes the replies in order. Written over any Asio stream, so that tests and fuzzers can drive
// it through an in-memory stream; the server uses TCP sockets.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http_server.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kestrelane::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The parser and the read buffer may hold one byte more than the header limit, so that a block
// just over the limit is measured (and refused) rather than cut at an arbitrary point.
inline constexpr std::size_t kReadBufferLimit = kMaxHeaderBytes + 1;
// An unread request body is discarded up to this size so that the connection can carry the next
// request; a longer one closes the connection after the reply.
inline constexpr std::uint64_t kDiscardLimit = 256 * 1024;
// On closing, what the client still sends is read and dropped for a moment, so that the
// kernel does not answer it with a reset that would destroy the reply in flight.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 1 << 20;
inline constexpr std::size_t kChunk = 16 * 1024;

inline bool isHttpError(const beast::error_code& ec) {
  return &ec.category() == &beast::http::make_error_code(http::error::bad_method).category();
}

// A transfer coding other than one lone "chunked" cannot be framed safely: Beast checks only
// that "chunked" comes last, so "gzip" alone would pass as a request without a body.
inline bool onlyChunked(const HeaderList& fields) {
  return equalFoldAscii(trimSpace(fields.joined("Transfer-Encoding")), "chunked");
}

// Parses one request into fields of our own (Beast's own field container refuses values over
// 64 KiB, well inside the header limit) and hands body bytes to whoever asked for them.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }
  http::verb verb() const { return verb_; }
  const HeaderList& fields() const { return fields_; }

  // The next `room` body bytes are appended to `sink`, or dropped when it is null; then the
  // parser stops with need_buffer until given more room.
  void setBodySink(std::string* sink, std::size_t room) {
    sink_ = sink;
    room_ = room;
  }

 private:
  void on_request_impl(http::verb verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    verb_ = verb;
    method_.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
  }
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

  std::size_t take(std::string_view body, beast::error_code& ec) {
    if (room_ == 0) {
      ec = http::error::need_buffer;
      return 0;
    }
    const std::size_t n = std::min(body.size(), room_);
    if (sink_ != nullptr) sink_->append(body.data(), n);
    room_ -= n;
    return n;
  }

  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  http::verb verb_ = http::verb::unknown;
  HeaderList fields_;
  std::string* sink_ = nullptr;
  std::size_t room_ = 0;
};

// Appends the wire form of `res` to `out`.
inline void serialize(std::string& out, const Response& res, unsigned version, bool withBody) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(static_cast<unsigned>(res.status));
  out += ' ';
  const auto reason = http::obsolete_reason(res.status);
  out.append(reason.data(), reason.size());
  out += "\r\n";
  res.headers.forEach([&](std::string_view name, std::string_view value) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  });
  out += "\r\n";
  if (withBody) out += res.body;
}

inline bool statusHasNoBody(http::status status) {
  const unsigned code = static_cast<unsigned>(status);
  return code < 200 || code == 204 || code == 304;
}

// Serves one connection: reads requests one after another, hands each to the handler and
// writes the replies in order. Also the source of the current request's body.
template <class Stream>
class Connection final : public BodySource {
 public:
  Connection(Stream stream, const Handler& handler, std::string remote)
      : stream_(std::move(stream)), handler_(handler), remote_(std::move(remote)) {}

  asio::awaitable<void> run();
  asio::awaitable<bool> serveOne();
  asio::awaitable<BodyPrefix> read(std::size_t maxBytes) override;

 private:
  // The HTTP layer's own refusal, before any handler: plain text, then close.
  asio::awaitable<void> refuse(http::status status, std::string_view text);
  asio::awaitable<bool> send(Response& res, unsigned version, bool keepAlive, bool isHead);
  asio::awaitable<bool> discardBody(std::uint64_t limit);
  asio::awaitable<void> lingerAndClose();
  asio::awaitable<void> sendContinueOnce();
  // Runs the handler; an exception ends the connection without a reply and gives false.
  asio::awaitable<bool> callHandler(Response& res, Request& req) {
    try {
      co_await handler_(res, req);
      co_return true;
    } catch (const std::exception& e) {
      logLine("http: panic serving " + remote_ + ": " + e.what());
      closeStream();
      co_return false;
    }
  }
  bool startsWithHttp2Preface() const {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
    const std::string_view data(static_cast<const char*>(buffer_.data().data()),
                                buffer_.data().size());
    return data.substr(0, kPreface.size()) == kPreface;
  }
  asio::awaitable<void> answerHttp2Preface() {
    const HeaderList noFields;
    bodyFailed_ = true;  // nothing of it is read as a body
    Response res;
    res.headers.set("Date", httpDate());
    Request req{"PRI", "*", "*", {}, 11, noFields, remote_, *this};
    if (!co_await callHandler(res, req)) co_return;
    if (co_await send(res, 11, false, false)) co_await lingerAndClose();
  }
  void closeStream() {
    beast::error_code ignored;
    if constexpr (requires { stream_.close(ignored); }) {
      stream_.close(ignored);
    } else {
      stream_.close();
    }
  }

  Stream stream_;
  const Handler& handler_;
  std::string remote_;
  beast::flat_buffer buffer_{kReadBufferLimit};
  std::optional<RequestParser> parser_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
};

template <class Stream>
asio::awaitable<void> Connection<Stream>::run() {
  for (;;) {
    if (buffer_.size() == 0) {
      // Between requests an idle connection holds no buffers: it waits for the socket to become
      // readable first (the same system calls as a read that would block), and the read buffer
      // is allocated again when the next request arrives.
      parser_.reset();
      buffer_.shrink_to_fit();
      if constexpr (requires { stream_.async_wait(tcp::socket::wait_read, kUseTuple); }) {
        auto [waitError] = co_await stream_.async_wait(tcp::socket::wait_read, kUseTuple);
        if (waitError) co_return;
      }
    }
    if (!co_await serveOne()) co_return;
  }
}

// Reads one request, answers it and drops what is left of its body; false when the connection
// is to end. Its frame lives only while a request is in hand, not while the connection idles.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::serveOne() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(kReadBufferLimit));
  parser_->body_limit(boost::none);
  auto [ec, headerBytes] = co_await http::async_read_header(stream_, buffer_, *parser_, kUseTuple);
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
      (!ec && headerBytes > kMaxHeaderBytes)) {
    co_await refuse(http::status::request_header_fields_too_large,
                    "431 Request Header Fields Too Large");
    co_return false;
  }
  if (ec == http::error::bad_version && startsWithHttp2Preface()) {
    // The HTTP/2 preface reads as a request for "*", which the router refuses.
    co_await answerHttp2Preface();
    co_return false;
  }
  if (ec) {
    if (isHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
      co_await refuse(http::status::bad_request, "400 Bad Request");
    }
    co_return false;
  }

  const RequestParser& msg = *parser_;
  const bool hasTransferEncoding = msg.fields().count("Transfer-Encoding") > 0;
  if (hasTransferEncoding && !onlyChunked(msg.fields())) {
    co_await refuse(http::status::not_implemented, "501 Not Implemented");
    co_return false;
  }
  // Both framings at once is the shape of a smuggling attempt.
  if (hasTransferEncoding && msg.fields().count("Content-Length") > 0) {
    co_await refuse(http::status::bad_request, "400 Bad Request: conflicting framing");
    co_return false;
  }

  const std::string_view target = msg.target();
  std::string_view path, query;
  if (target == "*") {
    path = target;
  } else {
    std::string_view rest = target;
    if (rest.front() != '/') {
      // Absolute form: scheme "://" authority, then the path.
      const std::size_t scheme = rest.find("://");
      if (scheme == std::string_view::npos || scheme == 0) {
        co_await refuse(http::status::bad_request, "400 Bad Request: malformed target");
        co_return false;
      }
      rest.remove_prefix(scheme + 3);
      rest.remove_prefix(std::min(rest.find_first_of("/?"), rest.size()));
    }
    const std::size_t mark = rest.find('?');
    path = rest.substr(0, mark);
    if (mark != std::string_view::npos) query = rest.substr(mark + 1);
  }

  expectContinue_ =
      msg.version() >= 11 && equalFoldAscii(trimSpace(msg.fields().get("Expect")), "100-continue");
  continueSent_ = false;
  const unsigned version = msg.version() == 10 ? 10 : 11;
  const bool isHead = msg.verb() == http::verb::head;

  Response res;
  if (target == "*" && msg.method() == "OPTIONS") {
    res.headers.set("Date", httpDate());
    res.headers.set("Content-Length", "0");
  } else {
    res.headers.set("Date", httpDate());
    Request req{msg.method(), target, path, query, version, msg.fields(), remote_, *this};
    if (!co_await callHandler(res, req)) co_return false;
  }

  // A body the handler left unread is dropped before the next request can be parsed. A
  // client waiting for "100 Continue" that never came will not send it at all.
  bool keepAlive = msg.keep_alive() && !res.close && !bodyFailed_;
  if (!parser_->is_done()) {
    if (expectContinue_ && !continueSent_) {
      keepAlive = false;
    } else if (auto left = parser_->content_length_remaining(); left && *left > kDiscardLimit) {
      keepAlive = false;
    }
  }
  if (!co_await send(res, version, keepAlive, isHead)) co_return false;
  if (keepAlive && !parser_->is_done() && !co_await discardBody(kDiscardLimit)) keepAlive = false;
  if (!keepAlive) {
    co_await lingerAndClose();
    co_return false;
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::send(Response& res, unsigned version, bool keepAlive,
                                               bool isHead) {
  const bool noBody = statusHasNoBody(res.status);
  if (noBody) {
    res.headers.erase("Content-Length");
  } else {
    res.headers.set("Content-Length", std::to_string(res.body.size()));
  }
  // HTTP/1.1 connections persist unless told otherwise; HTTP/1.0 ones close unless told.
  res.headers.erase("Connection");
  if (version == 11 && !keepAlive) res.headers.set("Connection", "close");
  if (version == 10 && keepAlive) res.headers.set("Connection", "keep-alive");
  std::string wire;
  wire.reserve(256 + res.body.size());
  serialize(wire, res, version, !isHead && !noBody);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wire), kUseTuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<BodyPrefix> Connection<Stream>::read(std::size_t maxBytes) {
  BodyPrefix out;
  co_await sendContinueOnce();
  if (!parser_->is_done() && !bodyFailed_) {
    parser_->setBodySink(&out.data, maxBytes);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, kUseTuple);
    parser_->setBodySink(nullptr, 0);
    if (ec && ec != http::error::need_buffer) out.failed = bodyFailed_ = true;
  }
  out.truncated = !out.failed && !parser_->is_done();
  co_return out;
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::sendContinueOnce() {
  if (!expectContinue_ || continueSent_ || parser_->is_done()) co_return;
  continueSent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
  if (ec) bodyFailed_ = true;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::discardBody(std::uint64_t limit) {
  parser_->setBodySink(nullptr, static_cast<std::size_t>(limit));
  auto [ec, n] = co_await http::async_read(stream_, buffer_, *parser_, kUseTuple);
  parser_->setBodySink(nullptr, 0);
  co_return !ec && parser_->is_done();
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::refuse(http::status status, std::string_view text) {
  Response res;
  res.status = status;
  res.body = text;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  if (co_await send(res, 11, false, false)) co_await lingerAndClose();
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::lingerAndClose() {
  beast::error_code ignored;
  if constexpr (requires { stream_.shutdown(tcp::socket::shutdown_send, ignored); }) {
    stream_.shutdown(tcp::socket::shutdown_send, ignored);
  }
  auto drain = [this]() -> asio::awaitable<void> {
    char scratch[kChunk];
    std::size_t total = 0;
    while (total < kLingerBytes) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kUseTuple);
      if (ec) break;
      total += n;
    }
  };
  asio::steady_timer timer(stream_.get_executor(), kLingerTime);
  co_await (drain() || timer.async_wait(kUseTuple));
  closeStream();
}

// Serves one connection to its end. Nothing that goes wrong on one connection may end
// serving for the others.
template <class Stream>
asio::awaitable<void> serveStream(Stream stream, const Handler& handler, std::string remote) {
  try {
    Connection<Stream> connection(std::move(stream), handler, std::move(remote));
    co_await connection.run();
  } catch (const std::exception& e) {
    logLine(std::string("http: connection failed: ") + e.what());
  }
}

}  // namespace kestrelane::detail
