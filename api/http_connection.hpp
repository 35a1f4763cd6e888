// One HTTP/1.1 connection: reads requests with the parser's limits, hands each to the handler
// and writes the replies in order. Written over any Asio stream, so that tests and fuzzers can
// drive it through an in-memory stream; the server uses TCP sockets. What goes on the wire is
// decided in http_wire; this file only reads, calls the handler and writes.
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asio_tokens.hpp"
#include "http_message.hpp"
#include "http_wire.hpp"
#include "log.hpp"

namespace kestrelane::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// On closing, what the client still sends is read and dropped for a moment, so that the
// kernel does not answer it with a reset that would destroy the reply in flight.
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);
inline constexpr std::size_t kLingerBytes = 1 << 20;
inline constexpr std::size_t kLingerChunk = 16 * 1024;
// The first read of a request, made while the connection idles, takes at most this much: a
// small request whole, and little memory per idle connection.
inline constexpr std::size_t kIdleReadBytes = 512;

// Serves one connection: reads requests one after another, hands each to the handler and
// writes the replies in order. Also the source of the current request's body.
template <class Stream>
class Connection final : public BodySource {
 public:
  // Serves `stream` to its end. The coroutine's one frame holds the stream, the handler's owner
  // and the connection, which refers to them: an idle connection costs that frame, its read
  // buffer and the pending read.
  static asio::awaitable<void> serve(Stream stream, std::shared_ptr<const Handler> handler,
                                     std::string remote);
  asio::awaitable<BodyPrefix> read(std::size_t maxBytes) override;

 private:
  Connection(Stream& stream, const Handler& handler, const std::string& remote)
      : stream_(stream), handler_(handler), remote_(remote) {}

  asio::awaitable<bool> serveOne();
  asio::awaitable<beast::error_code> readHeader(std::size_t& headerBytes);
  asio::awaitable<bool> callHandler(Response& res, Request& req);
  asio::awaitable<bool> send(Response& res, unsigned version, bool keepAlive, bool answersHead);
  asio::awaitable<void> refuse(wire::Refusal refusal);
  asio::awaitable<void> answerHttp2Preface();
  asio::awaitable<bool> discardBody(std::uint64_t limit);
  asio::awaitable<void> sendContinueOnce();
  asio::awaitable<void> lingerAndClose();
  void closeStream();
  std::string_view buffered() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.data().size()};
  }
  wire::RequestParser& parser() { return *exchange_->parser; }

  Stream& stream_;
  const Handler& handler_;
  const std::string& remote_;
  beast::flat_buffer buffer_{wire::kReadBufferLimit};
  // The parser and the reply of the request in hand; none while the connection idles.
  std::unique_ptr<wire::Exchange> exchange_;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
};

// Nothing that goes wrong on one connection may end serving for the others.
template <class Stream>
asio::awaitable<void> Connection<Stream>::serve(Stream stream,
                                                std::shared_ptr<const Handler> handler,
                                                std::string remote) {
  try {
    Connection c(stream, *handler, remote);
    for (;;) {
      if (c.buffer_.size() == 0) {
        // Between requests an idle connection holds only a small read buffer, kept from one
        // request to the next, and this frame: the exchange and the frames of a request live
        // only while one is in hand. A plain read, not a wait for readability: Asio re-arms
        // each wait with an epoll_ctl, and a wait followed by a read into a spare buffer, tried,
        // saved the 512 bytes but cost each request under load more than it saved.
        if (c.buffer_.capacity() > kIdleReadBytes) c.buffer_.shrink_to_fit();
        auto [readError, n] =
            co_await stream.async_read_some(c.buffer_.prepare(kIdleReadBytes), kUseTuple);
        c.buffer_.commit(n);
        if (readError) co_return;
      }
      c.exchange_ = wire::takeExchange();
      // Two statements: GCC 12 miscompiles `if (!co_await ...)` in some frames.
      const bool goesOn = co_await c.serveOne();
      wire::recycleExchange(std::move(c.exchange_));
      if (!goesOn) co_return;
    }
  } catch (const std::exception& e) {
    logLine(std::string("connection ended by an unexpected failure: ") + e.what());
  }
}

// Reads one request, answers it and drops what is left of its body; false when the connection
// is to end. Its frame lives only while a request is in hand, not while the connection idles.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::serveOne() {
  exchange_->parser.emplace(exchange_->requestFields);
  std::size_t headerBytes = 0;
  const beast::error_code ec = co_await readHeader(headerBytes);
  wire::Refusal refusal = wire::classifyRead(ec, headerBytes, buffered());
  if (refusal == wire::Refusal::none) refusal = wire::classifyHeader(parser());
  if (refusal == wire::Refusal::http2Preface) {
    co_await answerHttp2Preface();
    co_return false;
  }
  if (refusal != wire::Refusal::none) {
    if (refusal != wire::Refusal::quietClose) co_await refuse(refusal);
    co_return false;
  }

  const wire::RequestParser& msg = parser();
  const auto target = *wire::splitTarget(msg.target());
  expectContinue_ = wire::expectsContinue(msg);
  continueSent_ = false;
  const unsigned version = msg.version() == 10 ? 10 : 11;

  Response& res = exchange_->response;
  res.headers.add("Date", wire::httpDate());
  if (msg.target() == "*" && msg.method() == "OPTIONS") {
    res.headers.add("Content-Length", "0");
  } else {
    Request req{msg.method(), msg.target(), target.path, target.query,
                version,      msg.fields(), remote_,     *this};
    const bool handled = co_await callHandler(res, req);
    if (!handled) co_return false;
  }

  // A body the handler left unread is dropped before the next request can be parsed. A
  // client waiting for "100 Continue" that never came will not send it at all.
  bool keepAlive = wire::keepsAlive(msg, res.close, bodyFailed_, expectContinue_ && !continueSent_);
  const bool sent = co_await send(res, version, keepAlive, msg.verb() == http::verb::head);
  if (!sent) co_return false;
  if (keepAlive && !parser().is_done()) keepAlive = co_await discardBody(wire::kDiscardLimit);
  if (!keepAlive) co_await lingerAndClose();
  co_return keepAlive;
}

// Reads until the parser holds a whole header block, as http::async_read_header does, and
// readies each request line before the parser sees it: empty lines before it dropped
// (wire::skipEmptyLines), its version made one the parser knows (wire::readyRequestLine).
template <class Stream>
asio::awaitable<beast::error_code> Connection<Stream>::readHeader(std::size_t& headerBytes) {
  std::size_t emptyLines = 0;
  for (;;) {
    beast::error_code ec;
    bool waits = false;
    if (buffer_.size() != 0 && !parser().requestLineParsed()) {
      const wire::EmptyLines skip = wire::skipEmptyLines(buffered(), emptyLines);
      buffer_.consume(skip.bytes);
      headerBytes += skip.bytes;
      waits = skip.waits;
    }
    if (!waits && buffer_.size() != 0 &&
        (parser().requestLineParsed() ||
         wire::readyRequestLine(static_cast<char*>(buffer_.data().data()), buffer_.size()))) {
      const std::size_t used = parser().put(buffer_.data(), ec);
      buffer_.consume(used);
      headerBytes += used;
      if (!ec && parser().is_header_done()) co_return ec;
      if (ec && ec != http::error::need_more) co_return ec;
    }
    if (buffer_.size() >= buffer_.max_size()) co_return http::error::buffer_overflow;
    const std::size_t room =
        std::min(std::max<std::size_t>(512, buffer_.capacity() - buffer_.size()),
                 std::min<std::size_t>(65536, buffer_.max_size() - buffer_.size()));
    auto [readError, n] = co_await stream_.async_read_some(buffer_.prepare(room), kUseTuple);
    buffer_.commit(n);
    if (readError == asio::error::eof) {
      if (!parser().got_some()) co_return http::error::end_of_stream;
      parser().put_eof(ec);
      co_return ec ? ec : beast::error_code(http::error::partial_message);
    }
    if (readError) co_return readError;
  }
}

// Runs the handler; an exception ends the connection without a reply and gives false.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::callHandler(Response& res, Request& req) {
  try {
    co_await handler_(res, req);
    co_return true;
  } catch (const std::exception& e) {
    logLine("request from " + remote_ + " failed, connection closed without a reply: " + e.what());
  }
  closeStream();
  co_return false;
}

// The header block and the body go out as two buffers: the body is never copied.
template <class Stream>
asio::awaitable<bool> Connection<Stream>::send(Response& res, unsigned version, bool keepAlive,
                                               bool answersHead) {
  wire::frameReply(res, version, keepAlive);
  std::string& head = exchange_->head;
  wire::serializeHead(res, version, head);
  const std::array<asio::const_buffer, 2> buffers{
      asio::buffer(head),
      wire::sendsBody(res, answersHead) ? asio::buffer(res.body) : asio::const_buffer()};
  auto [ec, n] = co_await asio::async_write(stream_, buffers, kUseTuple);
  co_return !ec;
}

// The layer's own refusal, before any handler: plain text, then close.
template <class Stream>
asio::awaitable<void> Connection<Stream>::refuse(wire::Refusal refusal) {
  Response res = wire::refusalReply(refusal);
  const bool sent = co_await send(res, 11, false, false);
  if (sent) co_await lingerAndClose();
}

// The HTTP/2 preface reads as a request for "*", which the router refuses.
template <class Stream>
asio::awaitable<void> Connection<Stream>::answerHttp2Preface() {
  const HeaderList noFields;
  bodyFailed_ = true;  // nothing of it is read as a body
  Response& res = exchange_->response;
  res.headers.add("Date", wire::httpDate());
  Request req{"PRI", "*", "*", {}, 11, noFields, remote_, *this};
  const bool handled = co_await callHandler(res, req);
  if (!handled) co_return;
  const bool sent = co_await send(res, 11, false, false);
  if (sent) co_await lingerAndClose();
}

template <class Stream>
asio::awaitable<BodyPrefix> Connection<Stream>::read(std::size_t maxBytes) {
  BodyPrefix out;
  co_await sendContinueOnce();
  if (!parser().is_done() && !bodyFailed_) {
    parser().setBodySink(&out.data, maxBytes);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser(), kUseTuple);
    parser().setBodySink(nullptr, 0);
    if (ec && ec != http::error::need_buffer) bodyFailed_ = true;
  }
  // Failed too when the 100 Continue could not be sent: the client then never sends the body.
  out.failed = bodyFailed_;
  out.truncated = !out.failed && !parser().is_done();
  co_return out;
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::sendContinueOnce() {
  if (!expectContinue_ || continueSent_ || parser().is_done()) co_return;
  continueSent_ = true;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUseTuple);
  if (ec) bodyFailed_ = true;
}

template <class Stream>
asio::awaitable<bool> Connection<Stream>::discardBody(std::uint64_t limit) {
  parser().setBodySink(nullptr, static_cast<std::size_t>(limit));
  auto [ec, n] = co_await http::async_read(stream_, buffer_, parser(), kUseTuple);
  parser().setBodySink(nullptr, 0);
  co_return !ec && parser().is_done();
}

template <class Stream>
asio::awaitable<void> Connection<Stream>::lingerAndClose() {
  using namespace asio::experimental::awaitable_operators;
  beast::error_code ignored;
  if constexpr (requires { stream_.shutdown(Stream::shutdown_send, ignored); }) {
    stream_.shutdown(Stream::shutdown_send, ignored);
  }
  auto drain = [this]() -> asio::awaitable<void> {
    char scratch[kLingerChunk];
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

template <class Stream>
void Connection<Stream>::closeStream() {
  beast::error_code ignored;
  if constexpr (requires { stream_.close(ignored); }) {
    stream_.close(ignored);
  } else {
    stream_.close();
  }
}

// Serves one connection to its end. The coroutine runs detached, so it shares ownership of the
// handler rather than refer to one it cannot see outlive it. Not a coroutine itself: the
// connection's frame is the only one.
template <class Stream>
asio::awaitable<void> serveStream(Stream stream, std::shared_ptr<const Handler> handler,
                                  std::string remote) {
  return Connection<Stream>::serve(std::move(stream), std::move(handler), std::move(remote));
}

}  // namespace kestrelane::detail
