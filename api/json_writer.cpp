#include "json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "assert.hpp"

namespace kestrelane {
namespace {

// What each byte needs inside a JSON string: 0 nothing, the letter of its short escape (the quote
// and the backslash escape themselves), 'u' the \u00XX form, or 'U' a look at the UTF-8 sequence
// it starts (or fails to start).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  // Inside a <script> element these could end it or start markup.
  table['<'] = table['>'] = table['&'] = 'u';
  for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = 'U';
  return table;
}();

constexpr char kHex[] = "0123456789abcdef";

// The longest integer: "-9223372036854775808".
constexpr std::size_t kMaxDigits = 20;

char* writeUnicodeEscape(char* p, unsigned code) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(code >> 12) & 0xF];
  p[3] = kHex[(code >> 8) & 0xF];
  p[4] = kHex[(code >> 4) & 0xF];
  p[5] = kHex[code & 0xF];
  return p + 6;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one (overlong forms, surrogates and code points beyond U+10FFFF are invalid).
std::size_t validUtf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Whether any of the eight bytes in `x` needs a look: a control byte, a byte of 0x80 or above, or
// one of " \ < > &. For a byte b below 0x80, b - c has its high bit set exactly when b < c, and
// b ^ c - 1 when b == c; a borrow into the next byte only comes from a byte that matched itself.
// (b | 0x04 is 0x26 only for " and &, b | 0x02 is 0x3e only for < and >.)
bool anyNeedsLook(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  const std::uint64_t control = x - 0x20 * kOnes;
  const std::uint64_t quoteOrAmpersand = ((x | 0x04 * kOnes) ^ 0x26 * kOnes) - kOnes;
  const std::uint64_t angle = ((x | 0x02 * kOnes) ^ 0x3e * kOnes) - kOnes;
  const std::uint64_t backslash = (x ^ 0x5c * kOnes) - kOnes;
  return ((x | control | quoteOrAmpersand | angle | backslash) & 0x80 * kOnes) != 0;
}

// The `n` bytes at `s`, 0 < n < 8, as one block in memory order, padded with blanks (which need
// no escape). No byte outside them is read.
std::uint64_t loadShort(const unsigned char* s, std::size_t n) {
  static_assert(std::endian::native == std::endian::little, "bytes are placed for little-endian");
  std::uint64_t block;
  if (n >= 4) {
    // Two loads of four bytes; where they overlap they hold the same bytes.
    std::uint32_t low, high;
    std::memcpy(&low, s, 4);
    std::memcpy(&high, s + n - 4, 4);
    block = low | std::uint64_t{high} << 8 * (n - 4);
  } else {
    block = s[0] | std::uint64_t{s[n / 2]} << 8 * (n / 2) | std::uint64_t{s[n - 1]} << 8 * (n - 1);
  }
  return block | 0x2020202020202020 << 8 * n;
}

// A text is escaped a chunk at a time into room made for the worst case: six bytes for each byte
// (\u00XX, or \ufffd for a stray byte), and for the three bytes by which a UTF-8 sequence that
// starts inside the chunk can reach past its end. A long text so never asks for six times its
// size at once.
constexpr std::size_t kChunk = 4096;

constexpr std::size_t escapedRoom(std::size_t n) { return 6 * (n + 3); }

// Writes the escaped form of text[pos, stop) at `p` and moves `pos` to the end of what it took,
// which is `stop` or up to three bytes past it; gives the end of what it wrote.
char* escapeUpTo(char* p, std::string_view text, std::size_t& pos, std::size_t stop) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = pos;
  while (i < stop) {
    // Text that needs no escape is copied as it is: eight bytes at a time, then byte by byte up to
    // the next one that needs a look. Eight bytes are never loaded from past `stop`: that memory
    // may not be the caller's.
    while (stop - i >= 8) {
      std::uint64_t block;
      std::memcpy(&block, s + i, 8);
      if (anyNeedsLook(block)) break;
      std::memcpy(p, &block, 8);
      p += 8;
      i += 8;
    }
    // A rest of fewer than eight bytes is looked at as one block too. All eight bytes are stored:
    // the room for escaping the rest is larger, and what follows overwrites the padding.
    if (i < stop && stop - i < 8) {
      const std::uint64_t block = loadShort(s + i, stop - i);
      if (!anyNeedsLook(block)) {
        std::memcpy(p, &block, 8);
        p += stop - i;
        i = stop;
        break;
      }
    }
    while (i < stop && kEscape[s[i]] == 0) *p++ = static_cast<char>(s[i++]);
    if (i == stop) break;

    const unsigned char c = s[i];
    const char kind = kEscape[c];
    if (kind == 'u') {
      p = writeUnicodeEscape(p, c);
      ++i;
    } else if (kind != 'U') {
      p[0] = '\\';
      p[1] = kind;
      p += 2;
      ++i;
    } else if (const std::size_t len = validUtf8Length(text.substr(i)); len == 0) {
      p = writeUnicodeEscape(p, 0xFFFD);
      ++i;
    } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
               (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      // U+2028 and U+2029 end lines in JavaScript source.
      p = writeUnicodeEscape(p, 0x2028 + (s[i + 2] - 0xA8u));
      i += 3;
    } else {
      for (std::size_t k = 0; k < len; ++k) *p++ = static_cast<char>(s[i + k]);
      i += len;
    }
  }
  pos = i;
  return p;
}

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
  // of them are a few dozen bytes, held while they are sent) takes a small block. The string's
  // capacity grows in its own geometric steps. (Out of line: the writer's small steps then need
  // no registers saved for it.)
  [[gnu::noinline]] void grow(std::size_t n) {
    text_.resize(used_ + std::max({n, used_, std::size_t{64}}));
  }

  std::string& text_;
  std::size_t& used_;
};

constexpr std::size_t quotedRoom(std::size_t n) { return escapedRoom(std::min(n, kChunk)) + 2; }

// The usual text, which needs no escape at all, is copied in blocks of eight without more ado;
// the last block overlaps the one before unless the size is a multiple of eight. Gives how many
// bytes from the start it copied to `p`: all, or those before the first block that needs a look.
std::size_t copyIfPlain(char* p, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (n < 8) {
    if (n == 0) return 0;
    const std::uint64_t block = loadShort(s, n);
    if (anyNeedsLook(block)) return 0;
    std::memcpy(p, &block, 8);
    return n;
  }
  std::size_t i = 0;
  for (; n - i >= 8; i += 8) {
    std::uint64_t block;
    std::memcpy(&block, s + i, 8);
    if (anyNeedsLook(block)) return i;
    std::memcpy(p + i, &block, 8);
  }
  if (i < n) {
    std::uint64_t block;
    std::memcpy(&block, s + n - 8, 8);
    if (anyNeedsLook(block)) return i;
    std::memcpy(p + n - 8, &block, 8);
  }
  return n;
}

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

// Members that their record omits when they hold the empty text, 0 or an empty list.
void omitEmpty(JsonWriter& w, const KeyLiteral& key, const std::string& value) {
  if (!value.empty()) w.member(key, value);
}

void omitEmpty(JsonWriter& w, const KeyLiteral& key, std::int64_t value) {
  if (value != 0) w.member(key, value);
}

}  // namespace

void writeValue(JsonWriter& w, const Service& s) {
  w.beginObject();
  w.member("name", s.Name);
  w.member("state", s.State);
  w.member("unit", s.Unit);
  omitEmpty(w, "detail", s.Detail);
  omitEmpty(w, "port", s.Port);
  omitEmpty(w, "url", s.URL);
  w.endObject();
}

void writeValue(JsonWriter& w, const Metrics& m) {
  w.beginObject();
  w.member("activeSessions", m.ActiveSessions);
  w.member("connectedAgents", m.ConnectedAgents);
  w.member("activeModels", m.ActiveModels);
  w.member("skillsAvailable", m.SkillsAvailable);
  w.member("workers", m.Workers);
  w.endObject();
}

void writeValue(JsonWriter& w, const HealthResponse& h) {
  w.beginObject();
  w.member("status", h.Status);
  w.member("arch", h.Arch);
  w.member("os", h.OS);
  w.member("cpu", h.CPU);
  w.member("memory", h.Memory);
  w.member("disk", h.Disk);
  w.literalKey("services");
  writeValue(w, h.Services);
  w.literalKey("metrics");
  writeValue(w, h.Metrics);
  w.endObject();
}

void writeValue(JsonWriter& w, const PortalService& p) {
  w.beginObject();
  w.member("key", p.Key);
  w.member("name", p.Name);
  w.member("url", p.URL);
  w.member("openMode", p.OpenMode);
  omitEmpty(w, "healthUrl", p.HealthURL);
  omitEmpty(w, "description", p.Description);
  omitEmpty(w, "icon", p.Icon);
  if (p.Match && !p.Match->empty()) {
    w.literalKey("match");
    writeValue(w, *p.Match);
  }
  omitEmpty(w, "port", p.Port);
  omitEmpty(w, "role", p.Role);
  w.endObject();
}

void writeValue(JsonWriter& w, const PortalServicesResponse& r) {
  w.beginObject();
  w.literalKey("services");
  writeValue(w, r.Services);
  w.endObject();
}

void writeValue(JsonWriter& w, const AuthStatusResponse& r) {
  w.beginObject();
  w.literalKey("required");
  w.boolean(r.Required);
  w.endObject();
}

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
  w.literalKey("services");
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
