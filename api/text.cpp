/*
 * Trims white space and folds ASCII case byte by byte, without consulting the locale. Trimming
 * walks inward from both ends, and the backward walk reuses the forward recogniser by trying each
 * possible start. Bytes that form no recognised white space, malformed UTF-8 included, stop the
 * trim and stay.
 */
#include "text.hpp"

namespace kestrelane {
namespace {

bool isAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Length of the UTF-8 encoded Unicode white-space character that starts at `pos`, or 0.
std::size_t unicodeSpaceAt(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) -> unsigned {
    // Past the end this gives 0x100, which equals no byte, so a truncated sequence never matches.
    return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0x100u;
  };
  const unsigned b0 = byte(0);
  if (b0 == 0xC2) {
    const unsigned b1 = byte(1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  }
  if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2) {
    const unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
    return 0;
  }
  if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before `end`, or 0.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) {
  // Needs end >= 1, which the caller's loop condition ensures.
  if (isAsciiSpace(static_cast<unsigned char>(s[end - 1]))) return 1;
  for (std::size_t len : {std::size_t{2}, std::size_t{3}}) {
    // For "a" C2 A0 with end 3, length 2 starts at the C2 and matches; for E2 80 A8 it starts at
    // 80, fails, and length 3 matches.
    if (end >= len && unicodeSpaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

// The result views the caller's bytes and must not outlive them; all-white-space input gives an
// empty view.
std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    if (isAsciiSpace(static_cast<unsigned char>(text[begin]))) {
      ++begin;
    } else if (std::size_t len = unicodeSpaceAt(text, begin)) {
      begin += len;
    } else {
      break;
    }
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t len = spaceEndingAt(text.substr(0, end), end);
    // Keeps end from dropping below begin, where the final unsigned subtraction would wrap.
    if (len == 0 || end - len < begin) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  // Folding never changes a length, so unequal sizes settle it.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace kestrelane
