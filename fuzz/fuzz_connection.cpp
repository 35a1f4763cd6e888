// Raw client bytes into the connection loop, answered by the real handler chain (the
// cross-origin wrapper over the route table) with probes that answer at once: the handler tests'
// ChainHarness. Each input is served twice, delivered whole and in small reads. Both runs must
// end, must write a well-formed sequence of HTTP/1.x replies, and must write the same replies
// (but see sameReplies).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "chain_harness.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

namespace {

using namespace kestrelane;
using kestrelane::fuzz::check;
using kestrelane::testing_support::ChainHarness;
using kestrelane::testing_support::ChainServed;

// Small enough to split request lines, fields and chunk sizes at ever different places.
constexpr std::size_t kSmallRead = 7;

// Serves `input` as one connection whose client then stops sending; `readSize` bounds each read
// of the server (0: no bound).
ChainServed serve(std::string_view input, std::size_t readSize) {
  // A fresh server per run, as a successful token reset changes the token list.
  ChainHarness harness(TokenList{"tok"});
  ChainServed served = harness.serve(input, readSize);
  check(!served.threw, "serving a connection throws nothing");
  check(served.finished, "the connection ends once the client has stopped sending");
  return served;
}

// One reply as a client reads it: the status line and fields with the Date value left out, and
// the body's size (the body of a token reset holds a random token).
struct Reply {
  std::string head;
  std::size_t bodySize = 0;
  bool operator==(const Reply&) const = default;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isTokenChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible text, blanks and tabs; bytes from 0x80 on pass as obsolete text.
bool isFieldText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u != 0x7f);
  });
}

std::string_view takeLine(std::string_view& rest) {
  const std::size_t end = rest.find("\r\n");
  check(end != std::string_view::npos, "every line ends with CRLF");
  const std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 2);
  return line;
}

// Reads `wire` as a sequence of HTTP/1.x replies, checking their form. `methods` tells which of
// the handler's replies answer a HEAD and so come without their body.
std::vector<Reply> readReplies(std::string_view wire, const std::vector<std::string>& methods) {
  std::vector<Reply> replies;
  std::size_t handled = 0;
  while (!wire.empty()) {
    const std::string_view status = takeLine(wire);
    check(status.starts_with("HTTP/1.0 ") || status.starts_with("HTTP/1.1 "),
          "a status line starts with the version");
    check(status.size() > 13 && std::all_of(status.begin() + 9, status.begin() + 12, isDigit) &&
              status[9] >= '1' && status[9] <= '5' && status[12] == ' ' &&
              isFieldText(status.substr(13)),
          "a status line has a three-digit code and a reason");
    const unsigned code = static_cast<unsigned>(std::stoi(std::string(status.substr(9, 3))));
    if (code < 200) {
      check(status == "HTTP/1.1 100 Continue" && takeLine(wire).empty(),
            "the only interim reply is a bare 100 Continue");
      replies.push_back({std::string(status)});
      continue;
    }

    Reply reply{std::string(status)};
    std::optional<std::size_t> contentLength;
    std::string_view connection;
    bool crossOrigin = false;
    for (std::string_view field = takeLine(wire); !field.empty(); field = takeLine(wire)) {
      const std::size_t colon = field.find(": ");
      check(colon != std::string_view::npos && colon > 0 &&
                std::all_of(field.begin(), field.begin() + colon, isTokenChar),
            "a field is a name, a colon, a blank and the value");
      const std::string_view name = field.substr(0, colon);
      const std::string_view value = field.substr(colon + 2);
      check(isFieldText(value), "a field value holds no control bytes");
      if (equalFoldAscii(name, "Content-Length")) {
        check(!contentLength && !value.empty() && value.size() < 19 &&
                  std::all_of(value.begin(), value.end(), isDigit),
              "at most one Content-Length, a decimal number");
        contentLength = std::stoull(std::string(value));
      } else if (equalFoldAscii(name, "Connection")) {
        connection = value;
      } else if (equalFoldAscii(name, "Access-Control-Allow-Origin")) {
        crossOrigin = true;
      }
      reply.head += '\n';
      reply.head += equalFoldAscii(name, "Date") ? name : field;
    }

    const bool mayHaveBody = code != 204 && code != 304;
    check(mayHaveBody == contentLength.has_value(),
          "Content-Length frames every reply that may have a body, and only those");
    // Only the handler's replies carry the cross-origin fields.
    bool answersHead = false;
    if (crossOrigin) {
      check(handled < methods.size(), "each of the handler's replies answers a request it saw");
      answersHead = methods[handled++] == "HEAD";
    }
    reply.bodySize = mayHaveBody && !answersHead ? *contentLength : 0;
    check(wire.size() >= reply.bodySize, "the whole body follows");
    wire.remove_prefix(reply.bodySize);
    replies.push_back(std::move(reply));

    check(connection.empty() || connection == "close" || connection == "keep-alive",
          "Connection is close or keep-alive");
    const bool closes =
        status.starts_with("HTTP/1.1") ? connection == "close" : connection != "keep-alive";
    check(!closes || wire.empty(), "nothing follows a reply that closes the connection");
  }
  return replies;
}

// Beast checks a header block while it arrives, but once it has had to wait for more it parses
// again only when the block is complete. So a malformed block that the client never completes
// (an HTTP/2 preface cut short among them) is refused with 400 when it came whole, and dropped
// at the end of the stream when it came in pieces. Apart from that, how the bytes arrive
// changes nothing.
bool sameReplies(const std::vector<Reply>& a, const std::vector<Reply>& b) {
  const auto& [shorter, longer] = a.size() <= b.size() ? std::tie(a, b) : std::tie(b, a);
  if (!std::equal(shorter.begin(), shorter.end(), longer.begin())) return false;
  if (longer.size() == shorter.size()) return true;
  return longer.size() == shorter.size() + 1 &&
         longer.back().head.starts_with("HTTP/1.1 400 Bad Request\n");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A successful token reset writes token files below HOME and runs launchctl: here it finds
  // neither a home directory nor any program.
  ::unsetenv("HOME");
  ::setenv("PATH", "/nonexistent", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ChainServed whole = serve(input, 0);
  const ChainServed pieces = serve(input, kSmallRead);
  const std::vector<Reply> replies = readReplies(whole.wire, whole.methods);
  check(sameReplies(readReplies(pieces.wire, pieces.methods), replies),
        "how the bytes arrive changes nothing");
  return 0;
}
