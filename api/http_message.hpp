// What the HTTP layer and the handlers exchange: header fields, the request as parsed, the reply
// being built, and the handler that turns one into the other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelane {

namespace http = boost::beast::http;

// The content type of every plain-text reply, the HTTP layer's own refusals and the handlers'.
inline constexpr const char* kPlainTextContentType = "text/plain; charset=utf-8";

// The request header block, request line included, may take this many bytes.
inline constexpr std::size_t kMaxHeaderBytes = 1048576 + 4096;

// Header fields in order, names compared without regard to case. Names and values share one
// buffer, so a field may take most of a header block and a list costs two allocations however
// many fields it holds; clear() keeps the capacity for the next message.
class HeaderList {
 public:
  // Room for `fields` fields whose names and values take `bytes` bytes in all.
  void reserve(std::size_t fields, std::size_t bytes);
  // Appends a field, even when one of that name exists.
  void add(std::string_view name, std::string_view value);
  // Replaces the value of the first field of that name (removing any later ones), or appends.
  void set(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  void clear();
  // clear(), and the buffers given back as well when they have grown past `bytes` in all, so
  // that a list kept for reuse does not keep the room of the largest message it ever held.
  void clearWithin(std::size_t bytes);
  // The first value of `name`, or empty text.
  std::string_view get(std::string_view name) const;
  // All values of `name` joined by ",".
  std::string joined(std::string_view name) const;
  std::size_t count(std::string_view name) const;

  // Calls f(name, value) for each field in order.
  template <class F>
  void forEach(F&& f) const {
    const char* text = storage_.data();
    for (const Entry& e : entries_) {
      f(std::string_view(text + e.name, e.nameSize), std::string_view(text + e.value, e.valueSize));
    }
  }

 private:
  struct Entry {
    std::size_t name, nameSize, value, valueSize;
  };
  std::string_view nameOf(const Entry& e) const {
    return std::string_view(storage_.data() + e.name, e.nameSize);
  }
  std::string_view valueOf(const Entry& e) const {
    return std::string_view(storage_.data() + e.value, e.valueSize);
  }
  bool named(const Entry& e, std::string_view name) const;
  std::size_t append(std::string_view text);

  std::string storage_;
  std::vector<Entry> entries_;
};

// What a handler gets of the request body: at most the bytes it asked for.
struct BodyPrefix {
  std::string data;
  bool truncated = false;  // the body goes on beyond `data`
  bool failed = false;     // the connection failed while reading
};

// The body of one request, read only when a handler asks for it.
class BodySource {
 public:
  virtual boost::asio::awaitable<BodyPrefix> read(std::size_t maxBytes) = 0;

 protected:
  ~BodySource() = default;
};

struct Request {
  std::string_view method;  // as sent, case preserved
  std::string_view target;
  std::string_view path;   // percent-escaped, as in the target
  std::string_view query;  // without the "?"
  unsigned version = 11;   // 10 or 11
  const HeaderList& headers;
  const std::string& remoteAddress;
  BodySource& body;

  // The first value of the header `name` (matched without regard to case), or empty text.
  std::string_view header(std::string_view name) const;
};

// The reply a handler builds; the HTTP layer frames and sends it. The body is moved, never
// copied, on its way to the socket.
struct Response {
  http::status status = http::status::ok;
  HeaderList headers;
  std::string body;
  bool close = false;  // close the connection after this reply
};

using Handler = std::function<boost::asio::awaitable<void>(Response&, Request&)>;

}  // namespace kestrelane
