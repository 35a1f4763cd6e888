/*
 * Covers the parts of serving HTTP/1.x that need no stream: preparing the read buffer, judging
 * what was parsed, and turning a reply into bytes. On the way in, empty lines are dropped and the
 * version patched before the parser copies the request out of the buffer; the read result is
 * classified first, then the header block. On the way out, the framing fields must be set before
 * the head is serialised, since the serialiser writes just the fields it finds. Spare exchanges
 * and the formatted date are kept per thread, so neither needs a lock.
 */
#include "http_wire.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <cstring>
#include <ctime>
#include <vector>

#include "text.hpp"

namespace kestrelane::wire {

// Passing ownFields_ here only binds a reference; the other constructor builds it before its body
// clears it, because the member is declared ahead of fields_.
RequestParser::RequestParser() : RequestParser(ownFields_) {}

RequestParser::RequestParser(HeaderList& fields) : fields_(fields) {
  fields_.clear();
  header_limit(static_cast<std::uint32_t>(kReadBufferLimit));
  // Without this, Beast's default limit would end long bodies with an error; how much is accepted
  // at a time is governed by setBodySink instead.
  body_limit(boost::none);
}

// The views point into the read buffer and hold only during this call, hence the copies. The
// version is major times ten plus minor, so HTTP/1.1 arrives as 11. The method is kept as text
// too, because a method Beast does not know has only verb::unknown.
void RequestParser::on_request_impl(http::verb verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code&) {
  verb_ = verb;
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
  requestLineParsed_ = true;
}

// Taking less than offered leaves the rest with the parser. With room 10 and 25 bytes offered, 10
// are taken; the other 15, offered again, meet room 0 and stop the parser with need_buffer.
// Dropped bytes use up room as well.
std::size_t RequestParser::take(std::string_view body, beast::error_code& ec) {
  if (room_ == 0) {
    ec = http::error::need_buffer;
    return 0;
  }
  const std::size_t n = std::min(body.size(), room_);
  if (sink_ != nullptr) sink_->append(body.data(), n);
  room_ -= n;
  return n;
}

namespace {

constexpr std::string_view kVersionPrefix = " HTTP/1.";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
// Minors 0 and 1 are left out because the parser accepts them as they are.
bool isHigherMinor(char c) { return c >= '2' && c <= '9'; }

// Whether `text` ends with " HTTP/1." and a minor version above 1.
bool endsWithHigherMinor(std::string_view text) {
  // The size test comes first so that the subtraction below cannot wrap. In "GET / HTTP/1.5", 14
  // characters long, the prefix is compared from index 5.
  return text.size() > kVersionPrefix.size() && isHigherMinor(text.back()) &&
         text.substr(text.size() - 1 - kVersionPrefix.size(), kVersionPrefix.size()) ==
             kVersionPrefix;
}

// unreserved / sub-delims of RFC 3986 2.2 and 2.3.
bool isHostChar(char c) {
  return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// An empty name passes, which is what lets validHost accept an empty value. A percent sign needs
// two hex digits after it within the name, so "%4" fails.
bool isRegName(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%') {
      if (i + 2 >= name.size() || !isHexDigit(name[i + 1]) || !isHexDigit(name[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!isHostChar(name[i])) {
      return false;
    }
  }
  return true;
}

// The inside of an IP-literal: an IPv6 address or an IPvFuture, told apart by their characters
// only; the connection never goes anywhere by it.
bool isIpLiteral(std::string_view inside) {
  return !inside.empty() && std::all_of(inside.begin(), inside.end(),
                                        [](char c) { return isHostChar(c) || c == ':'; });
}

}  // namespace

bool readyRequestLine(char* data, std::size_t size) {
  const void* found = std::memchr(data, '\n', size);
  if (found == nullptr) {
    const std::string_view text(data, size);
    // The version may be the last thing received, or be followed by a CR whose LF is still to
    // come; both mean waiting.
    return !endsWithHigherMinor(text) &&
           !(text.ends_with('\r') && endsWithHigherMinor(text.substr(0, size - 1)));
  }
  const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
  // A line without CR before its LF is left untouched for the parser to judge.
  if (end == 0 || data[end - 1] != '\r') return true;
  // data[end - 1] is the CR, so data[end - 2] is the minor digit: "HTTP/1.7" becomes "HTTP/1.1"
  // with the length unchanged.
  if (endsWithHigherMinor(std::string_view(data, end - 1))) data[end - 2] = '1';
  return true;
}

// The count lives with the caller so that empty lines spread over several reads share one limit.
// For "\r\n\r" with nothing ignored yet, bytes becomes 2, ignored 1 and waits true, as the last CR
// may still get its LF.
EmptyLines skipEmptyLines(std::string_view data, std::size_t& ignored) {
  EmptyLines out;
  while (ignored < kIgnoredEmptyLines && out.bytes < data.size() && data[out.bytes] == '\r') {
    if (out.bytes + 1 == data.size()) {
      out.waits = true;
      break;
    }
    if (data[out.bytes + 1] != '\n') break;
    out.bytes += 2;
    ++ignored;
  }
  return out;
}

Refusal classifyRead(const beast::error_code& ec, std::size_t headerBytes,
                     std::string_view buffered) {
  static constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n";
  // The parser accepts one byte more than the limit, so a block can parse without error and still
  // be too large; the byte count catches that case.
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow ||
      (!ec && headerBytes > kMaxHeaderBytes)) {
    return Refusal::headerTooLarge;
  }
  if (!ec) return Refusal::none;
  // This must precede the general parser case below, which would turn the same bad_version into a
  // 400.
  if (ec == http::error::bad_version && buffered.starts_with(kHttp2Preface)) {
    return Refusal::http2Preface;
  }
  // Comparing categories separates parser errors from transport errors. end_of_stream and
  // partial_message share the parser's category but mean that the peer stopped sending, so they
  // get no reply.
  const bool fromParser =
      &ec.category() == &http::make_error_code(http::error::bad_method).category();
  if (fromParser && ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Refusal::badRequest;
  }
  return Refusal::quietClose;
}

Refusal classifyHeader(const RequestParser& request) {
  const HeaderList& fields = request.fields();
  // One pass over the fields for the two names that decide here.
  bool transferCoded = false;
  std::size_t hosts = 0;
  std::string_view host;
  fields.forEach([&](std::string_view name, std::string_view value) {
    if (equalFoldAscii(name, "Host")) {
      if (hosts++ == 0) host = value;
    } else if (equalFoldAscii(name, "Transfer-Encoding")) {
      transferCoded = true;
    }
  });
  // A transfer coding other than one lone "chunked" cannot be framed safely: Beast checks only
  // that "chunked" comes last, so "gzip" alone would pass as a request without a body. Beast
  // itself refuses chunked framing together with Content-Length.
  if (transferCoded &&
      !equalFoldAscii(trimFieldValue(fields.joined("Transfer-Encoding")), "chunked")) {
    return Refusal::notImplemented;
  }
  // RFC 9112 3.2: an HTTP/1.1 request names its host once; any request with more than one
  // Host field or an invalid one is refused.
  if ((hosts == 0 && request.version() >= 11) || hosts > 1 || (hosts == 1 && !validHost(host))) {
    return Refusal::badHost;
  }
  // An HTTP/1.0 request may come without Host; a browser always sends one.
  if (hosts == 1 && !namesLoopback(host)) return Refusal::foreignHost;
  if (request.target() != "*" && !splitTarget(request.target())) return Refusal::badTarget;
  return Refusal::none;
}

Response refusalReply(Refusal refusal) {
  Response res;
  switch (refusal) {
    case Refusal::headerTooLarge:
      res.status = http::status::request_header_fields_too_large;
      res.body = "431 Request Header Fields Too Large";
      break;
    case Refusal::notImplemented:
      res.status = http::status::not_implemented;
      res.body = "501 Not Implemented";
      break;
    case Refusal::badTarget:
      res.status = http::status::bad_request;
      res.body = "400 Bad Request: malformed target";
      break;
    case Refusal::badHost:
      res.status = http::status::bad_request;
      res.body = "400 Bad Request: missing, repeated or invalid Host";
      break;
    case Refusal::foreignHost:
      res.status = http::status::misdirected_request;
      res.body =
          "421 Misdirected Request: Host must name the loopback (127.0.0.1, localhost or [::1])";
      break;
    // The values that have no reply of their own would also land here as a 400, so they must be
    // dealt with before calling.
    default:
      res.status = http::status::bad_request;
      res.body = "400 Bad Request";
  }
  res.headers.set("Content-Type", kPlainTextContentType);
  // After a refusal the end of the request may be unknown, as with an unsupported transfer coding,
  // so later bytes cannot be read as a new request.
  res.close = true;
  return res;
}

std::string_view trimFieldValue(std::string_view value) {
  const std::size_t begin = value.find_first_not_of(" \t");
  // A blank value must leave here, since substr would throw when started at npos.
  if (begin == std::string_view::npos) return {};
  return value.substr(begin, value.find_last_not_of(" \t") + 1 - begin);
}

bool expectsContinue(const RequestParser& request) {
  return request.version() >= 11 &&
         equalFoldAscii(trimFieldValue(request.fields().get("Expect")), "100-continue");
}

// For "[::1]:8080" the bracket closes at index 4, "::1" is checked and ":8080" remains for the
// port test. The port may be empty, as in "localhost:", and its numeric range is not checked.
bool validHost(std::string_view value) {
  std::string_view rest = value;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || !isIpLiteral(rest.substr(1, close - 1))) return false;
    rest.remove_prefix(close + 1);
  } else {
    // find gives npos when there is no port; the min keeps remove_prefix within the view.
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    if (!isRegName(rest.substr(0, colon))) return false;
    rest.remove_prefix(colon);
  }
  if (rest.empty()) return true;
  return rest.front() == ':' && std::all_of(rest.begin() + 1, rest.end(), isDigit);
}

bool namesLoopback(std::string_view host) {
  // The port goes; an unclosed IP literal leaves nothing.
  const std::string_view name =
      host.substr(0, host.starts_with('[') ? host.find(']') + 1 : host.find(':'));
  static constexpr std::string_view kSuffix = ".localhost";
  return name == "127.0.0.1" || name == "[::1]" || equalFoldAscii(name, "localhost") ||
         (name.size() > kSuffix.size() &&
          equalFoldAscii(name.substr(name.size() - kSuffix.size()), kSuffix));
}

std::optional<Target> splitTarget(std::string_view target) {
  if (target == "*") return Target{target, {}};
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority, then the path.
    const std::size_t scheme = rest.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 3);
    rest.remove_prefix(std::min(rest.find_first_of("/?"), rest.size()));
  }
  const std::size_t mark = rest.find('?');
  Target out{rest.substr(0, mark), {}};
  if (mark != std::string_view::npos) out.query = rest.substr(mark + 1);
  return out;
}

bool keepsAlive(const RequestParser& request, bool replyCloses, bool bodyFailed,
                bool waitsForContinue) {
  if (!request.keep_alive() || replyCloses || bodyFailed) return false;
  if (request.version() == 10 && request.fields().count("Transfer-Encoding") > 0) return false;
  // A request read to its end leaves nothing to discard, so this comes before the two checks on an
  // unread body.
  if (request.is_done()) return true;
  if (waitsForContinue) return false;
  const auto left = request.content_length_remaining();
  // A chunked body has no length known in advance, so kDiscardLimit is not applied to it here.
  return !left || *left <= kDiscardLimit;
}

bool statusHasNoBody(http::status status) {
  const unsigned code = static_cast<unsigned>(status);
  return code < 200 || code == 204 || code == 304;
}

// Content-Length and Connection values set earlier are replaced or removed, so the fields match
// the actual body and the decision in keepAlive.
void frameReply(Response& res, unsigned version, bool keepAlive) {
  if (statusHasNoBody(res.status)) {
    res.headers.erase("Content-Length");
  } else {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, res.body.size()).ptr;
    res.headers.set("Content-Length", std::string_view(digits, end - digits));
  }
  // HTTP/1.1 connections persist unless told otherwise; HTTP/1.0 ones close unless told.
  res.headers.erase("Connection");
  if (version == 11 && !keepAlive) res.headers.add("Connection", "close");
  if (version == 10 && keepAlive) res.headers.add("Connection", "keep-alive");
}

void serializeHead(const Response& res, unsigned version, std::string& out) {
  // Measured first and written in one pass: no growth of the buffer midway, which the reply's
  // own buffer, kept from one request to the next, rarely needs at all.
  const auto reason = http::obsolete_reason(res.status);
  char code[24];
  const std::size_t codeSize = static_cast<std::size_t>(
      std::to_chars(code, code + sizeof code, static_cast<unsigned>(res.status)).ptr - code);
  // Nine is the length of "HTTP/1.1 ", then come the code, a space, the reason, its CRLF and the
  // final CRLF. A 200 "OK" without fields takes 9 + 3 + 1 + 2 + 2 + 2 = 19 bytes.
  std::size_t size = 9 + codeSize + 1 + reason.size() + 2 + 2;
  res.headers.forEach([&](std::string_view name, std::string_view value) {
    size += name.size() + value.size() + 4;
  });
  out.resize(size);
  char* at = out.data();
  // Nothing checks bounds here, so any change to what is written must be matched in the size
  // computed above.
  const auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  put(std::string_view(code, codeSize));
  *at++ = ' ';
  put(std::string_view(reason.data(), reason.size()));
  put("\r\n");
  res.headers.forEach([&](std::string_view name, std::string_view value) {
    put(name);
    put(": ");
    put(value);
    put("\r\n");
  });
  put("\r\n");
}

std::string serializeHead(const Response& res, unsigned version) {
  std::string out;
  serializeHead(res, version, out);
  return out;
}

// A reply to HEAD keeps the Content-Length that frameReply took from the body, though the body
// itself is not sent.
bool sendsBody(const Response& res, bool answersHead) {
  return !answersHead && !statusHasNoBody(res.status);
}

namespace {

// This thread's spare exchanges. Flagged when gone: a connection destroyed while its thread ends
// (a loop's coroutines with their loop) may still give one back.
thread_local bool sparesGone = false;
// The flag stands outside the struct because a plain bool stays readable after the list is
// destroyed during thread exit.
struct Spares {
  std::vector<std::unique_ptr<Exchange>> list;
  ~Spares() { sparesGone = true; }
};
thread_local Spares spares;

}  // namespace

std::unique_ptr<Exchange> takeExchange() {
  if (!sparesGone && !spares.list.empty()) {
    std::unique_ptr<Exchange> exchange = std::move(spares.list.back());
    spares.list.pop_back();
    return exchange;
  }
  auto exchange = std::make_unique<Exchange>();
  exchange->response.headers.reserve(kReplyFields, kReplyFieldBytes);
  return exchange;
}

// The pointer must not be null. Returning early frees the exchange, as it is owned by the
// parameter.
void recycleExchange(std::unique_ptr<Exchange> exchange) {
  if (sparesGone || spares.list.size() >= kSpareExchanges) return;
  exchange->parser.reset();  // before the fields it parsed into
  exchange->requestFields.clearWithin(kKeptFieldBytes);
  Response& res = exchange->response;
  res.status = http::status::ok;
  res.headers.clearWithin(kKeptFieldBytes);
  res.close = false;
  if (res.body.capacity() > kKeptBodyBytes) {
    // Swapping with an empty string releases the memory, whereas clear would keep the capacity.
    std::string().swap(res.body);
  } else {
    res.body.clear();
  }
  // A head within the bound keeps its old text; serializeHead resizes it and overwrites every
  // byte.
  if (exchange->head.capacity() > kKeptHeadBytes) std::string().swap(exchange->head);
  spares.list.push_back(std::move(exchange));
}

// The view points into this thread's cache, and a call in a later second overwrites it, so copy
// the text to keep it or to pass it to another thread.
std::string_view httpDate() {
  struct Cache {
    std::time_t second = -1;
    char text[32] = {};
    std::size_t size = 0;
  };
  thread_local Cache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    cache.size = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cache.second = now;
  }
  return {cache.text, cache.size};
}

}  // namespace kestrelane::wire
