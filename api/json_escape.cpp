#include "json_escape.hpp"

#include <array>

namespace kestrelane::json_escape {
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

}  // namespace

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

void appendJsonStringReference(std::string& out, std::string_view text) {
  const auto hex = [&](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += "0123456789abcdef"[(code >> shift) & 0xF];
  };
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      ++i;
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          hex(byte);
          break;
        default:
          if (byte < 0x20) {
            hex(byte);
          } else {
            out += static_cast<char>(byte);
          }
      }
      continue;
    }
    // The sequence the first byte announces, decoded; anything short of a valid code point in its
    // shortest form gives U+FFFD for the first byte alone, and decoding goes on at the next.
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    const unsigned lead = byte & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
    unsigned code = lead;
    bool valid = length != 0 && byte < 0xF8 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = code << 6 | (next & 0x3F);
    }
    constexpr unsigned kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kShortest[length] && code <= 0x10FFFF &&
            !(code >= 0xD800 && code <= 0xDFFF);
    if (!valid) {
      hex(0xFFFD);
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      hex(code);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

}  // namespace kestrelane::json_escape
