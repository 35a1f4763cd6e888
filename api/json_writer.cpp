#include "json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "assert.hpp"
#include "json_escape.hpp"

namespace kestrelane {
namespace {

using json_escape::copyIfPlain;
using json_escape::escapedRoom;
using json_escape::escapeUpTo;
using json_escape::kChunk;

// The longest integer: "-9223372036854775808".
constexpr std::size_t kMaxDigits = 20;

// The text of a JSON document being written: its first `used` bytes, followed by room already
// allocated, so that each piece is written through a pointer after one check of the room left.
class Buffer {
 public:
  Buffer(std::string& text, std::size_t& used) : text_(text), used_(used) {}

  char* room(std::size_t n) {
    if (text_.size() - used_ < n) [[unlikely]]
      grow(n);
    return text_.data() + used_;
  }

  void advance(char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }

 private:
  // The room is zeroed when it is made, so it is made a step at a time rather than for the whole
  // reserve at once: it doubles what is written so far, from 64 bytes, so that a small reply (most
  // of them are a few dozen bytes, held while they are sent) takes a small block, up to steps of
  // kMaxStep. Zeroed room is memory in use, and a large reply is held as long as its client takes
  // to read it: room made by doubling would leave it holding up to twice its size, and more once
  // the room outgrows the reserve. The string's capacity grows in its own geometric steps, but
  // what lies beyond the room is never touched. (Out of line: the writer's small steps then need
  // no registers saved for it.)
  [[gnu::noinline]] void grow(std::size_t n) {
    text_.resize(used_ + std::max({n, std::min(used_, kMaxStep), std::size_t{64}}));
  }

  static constexpr std::size_t kMaxStep = 64 * 1024;

  std::string& text_;
  std::size_t& used_;
};

constexpr std::size_t quotedRoom(std::size_t n) { return escapedRoom(std::min(n, kChunk)) + 2; }

// The rest of writeQuoted(), from text[i] on, once the plain copy has stopped. (Out of line, so
// that the common case saves no registers for it.)
[[gnu::noinline]] char* escapeRest(Buffer buffer, char* p, std::string_view text, std::size_t i) {
  std::size_t stop = std::min(text.size(), kChunk);
  while (i < text.size()) {
    p = escapeUpTo(p, text, i, stop);
    if (i >= text.size()) break;
    buffer.advance(p);
    stop = i + std::min(text.size() - i, kChunk);
    p = buffer.room(escapedRoom(stop - i) + 1);
  }
  *p++ = '"';
  return p;
}

// Writes `text` quoted at `p`, which has room for quotedRoom(text.size()) bytes, and gives the
// end. A text longer than a chunk goes on in room that `buffer` makes for each further chunk.
char* writeQuoted(Buffer buffer, char* p, std::string_view text) {
  *p++ = '"';
  std::size_t i = 0;
  if (text.size() <= kChunk) {
    i = copyIfPlain(p, text);
    if (i == text.size()) {
      p += i;
      *p++ = '"';
      return p;
    }
  }
  return escapeRest(buffer, p + i, text, i);
}

// Indentation is copied from a fixed run of blanks: a copy of a size known when compiling takes
// a few instructions, and the blanks past the indentation are overwritten by what follows.
constexpr std::array<char, 32> kBlanks = [] {
  std::array<char, 32> blanks{};
  blanks.fill(' ');
  return blanks;
}();

// Writes `n` blanks at `p`, which has room for max(n, kBlanks.size()) bytes.
char* writeBlanks(char* p, std::size_t n) {
  if (n <= kBlanks.size()) {
    std::memcpy(p, kBlanks.data(), kBlanks.size());
  } else {
    std::memset(p, ' ', n);
  }
  return p + n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  std::size_t used = out.size();
  Buffer buffer(out, used);
  buffer.advance(writeQuoted(buffer, buffer.room(quotedRoom(text.size())), text));
  out.resize(used);
}

char* JsonWriter::room(std::size_t n) { return Buffer(out_, used_).room(n); }

char* JsonWriter::separate(std::size_t extra) {
  const std::size_t blanks = indent_ ? 2 * open_.size() : 0;
  char* p = room(2 + std::max(blanks, kBlanks.size()) + extra);
  if (!first_) *p++ = ',';
  first_ = false;
  if (indent_) {
    *p++ = '\n';
    p = writeBlanks(p, blanks);
  }
  return p;
}

char* JsonWriter::beforeValue(std::size_t extra) {
  if (afterKey_) {
    afterKey_ = false;
    return room(extra);
  }
  if (open_.empty()) {
    KESTRELANE_ASSERT(used_ == 0, "one value per document");
    return room(extra);
  }
  KESTRELANE_ASSERT(open_.back() == ']', "a member of an object needs its key first");
  return separate(extra);
}

void JsonWriter::open(char bracket, char closing) {
  char* p = beforeValue(1);
  *p++ = bracket;
  advance(p);
  open_.push_back(closing);
  first_ = true;
}

void JsonWriter::close(char closing) {
  KESTRELANE_ASSERT(!open_.empty() && open_.back() == closing && !afterKey_,
                    "a close matches the innermost open container, and no key waits for its value");
  open_.pop_back();
  const std::size_t blanks = 2 * open_.size();
  char* p = room(2 + std::max(blanks, kBlanks.size()));
  if (indent_ && !first_) {
    *p++ = '\n';
    p = writeBlanks(p, blanks);
  }
  *p++ = closing;
  advance(p);
  // The enclosing container, if any, now holds this one.
  first_ = false;
}

void JsonWriter::expectKeyPlace() {
  KESTRELANE_ASSERT(!afterKey_ && !open_.empty() && open_.back() == '}',
                    "a key belongs in an object, and not right after another key");
}

void JsonWriter::key(std::string_view name) {
  expectKeyPlace();
  char* p = writeQuoted(Buffer(out_, used_), separate(quotedRoom(name.size())), name);
  advance(p);
  p = room(2);
  *p++ = ':';
  if (indent_) *p++ = ' ';
  advance(p);
  afterKey_ = true;
}

char* JsonWriter::literalKeyText(const KeyLiteral& name, std::size_t extra) {
  expectKeyPlace();
  char* p = separate(KeyLiteral::kPadded + extra);
  std::memcpy(p, name.padded().data(), KeyLiteral::kPadded);
  return p + name.size(indent_);
}

void JsonWriter::literalKey(const KeyLiteral& name) {
  advance(literalKeyText(name, 0));
  afterKey_ = true;
}

void JsonWriter::member(const KeyLiteral& name, std::string_view text) {
  char* p = literalKeyText(name, quotedRoom(text.size()));
  advance(writeQuoted(Buffer(out_, used_), p, text));
}

void JsonWriter::member(const KeyLiteral& name, std::int64_t value) {
  char* p = literalKeyText(name, kMaxDigits);
  advance(std::to_chars(p, p + kMaxDigits, value).ptr);
}

void JsonWriter::string(std::string_view text) {
  char* p = beforeValue(quotedRoom(text.size()));
  advance(writeQuoted(Buffer(out_, used_), p, text));
}

void JsonWriter::scalar(std::string_view text) {
  char* p = beforeValue(text.size());
  std::memcpy(p, text.data(), text.size());
  advance(p + text.size());
}

void JsonWriter::integer(std::int64_t value) {
  char* p = beforeValue(kMaxDigits);
  advance(std::to_chars(p, p + kMaxDigits, value).ptr);
}

void JsonWriter::boolean(bool value) { scalar(value ? "true" : "false"); }

void JsonWriter::null() { scalar("null"); }

std::string JsonWriter::finish() {
  KESTRELANE_ASSERT(open_.empty() && !afterKey_ && used_ > 0,
                    "a finished document is one whole value");
  if (indent_) {
    char* p = room(1);
    *p++ = '\n';
    advance(p);
  }
  out_.resize(used_);
  return std::move(out_);
}

namespace {

// What a member that its table marks OmitEmpty leaves out: the empty text, 0, an absent or empty
// list.
bool isEmpty(const std::string& value) { return value.empty(); }
bool isEmpty(std::int64_t value) { return value == 0; }
template <class T>
bool isEmpty(const std::optional<std::vector<T>>& list) {
  return !list || list->empty();
}

template <class Field, class Record>
void writeField(JsonWriter& w, const Field& field, const Record& record) {
  using T = typename Field::Type;
  const T& value = record.*field.member;
  if constexpr (Field::kOmitEmpty) {
    if (isEmpty(value)) return;
  }
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t>) {
    w.member(field.key, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.literalKey(field.key);
    w.boolean(value);
  } else {
    w.literalKey(field.key);
    writeValue(w, value);
  }
}

// A record as an object of the members its table lists, in the table's order.
template <class Record>
void writeRecord(JsonWriter& w, const Record& record) {
  w.beginObject();
  std::apply([&](const auto&... fields) { (writeField(w, fields, record), ...); },
             JsonFields<Record>::kFields);
  w.endObject();
}

}  // namespace

void writeValue(JsonWriter& w, const Service& value) { writeRecord(w, value); }
void writeValue(JsonWriter& w, const Metrics& value) { writeRecord(w, value); }
void writeValue(JsonWriter& w, const HealthResponse& value) { writeRecord(w, value); }
void writeValue(JsonWriter& w, const PortalService& value) { writeRecord(w, value); }
void writeValue(JsonWriter& w, const PortalServicesResponse& value) { writeRecord(w, value); }
void writeValue(JsonWriter& w, const AuthStatusResponse& value) { writeRecord(w, value); }

void writeValue(JsonWriter& w, const std::string& value) { w.string(value); }

void writeValue(JsonWriter& w, const std::map<std::string, std::string>& value) {
  w.beginObject();
  for (const auto& [k, v] : value) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
}

std::string encodePortalServices(const std::vector<PortalService>& services, std::size_t reserve) {
  JsonWriter w(true, reserve);
  w.beginObject();
  // The one member of PortalServicesResponse, from a list that is not in one.
  w.literalKey(std::get<0>(JsonFields<PortalServicesResponse>::kFields).key);
  writeValue(w, services);
  w.endObject();
  return w.finish();
}

std::string encodeErrorBody(std::string_view message) {
  JsonWriter w(false);
  w.beginObject();
  w.literalKey("error");
  w.string(message);
  w.endObject();
  std::string body = w.finish();
  body += '\n';
  return body;
}

}  // namespace kestrelane
