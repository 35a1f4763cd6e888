// The escaper of JSON strings: the rules of json_writer.hpp's appendJsonString, taken eight bytes
// at a time where no byte needs a look, and byte by byte only around the bytes that do. The
// writer quotes every string through these pieces (json_writer.cpp puts them together with the
// room it makes); the fast paths are inline, so that the usual short text without escapes is
// copied in a few instructions.
//
// Beside it stands appendJsonStringReference, the same rules as one plain loop over the code
// points, written apart from the table and the word tricks here, so that a mistake in either is
// seen as a difference (fuzz/fuzz_json_escape.cpp compares the two).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrelane::json_escape {

// Whether any of the eight bytes in `x` needs a look: a control byte, a byte of 0x80 or above, or
// one of " \ < > &. For a byte b below 0x80, b - c has its high bit set exactly when b < c, and
// b ^ c - 1 when b == c; a borrow into the next byte only comes from a byte that matched itself.
// (b | 0x04 is 0x26 only for " and &, b | 0x02 is 0x3e only for < and >.)
inline bool anyNeedsLook(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  const std::uint64_t control = x - 0x20 * kOnes;
  const std::uint64_t quoteOrAmpersand = ((x | 0x04 * kOnes) ^ 0x26 * kOnes) - kOnes;
  const std::uint64_t angle = ((x | 0x02 * kOnes) ^ 0x3e * kOnes) - kOnes;
  const std::uint64_t backslash = (x ^ 0x5c * kOnes) - kOnes;
  return ((x | control | quoteOrAmpersand | angle | backslash) & 0x80 * kOnes) != 0;
}

// The `n` bytes at `s`, 0 < n < 8, as one block in memory order, padded with blanks (which need
// no escape). No byte outside them is read.
inline std::uint64_t loadShort(const unsigned char* s, std::size_t n) {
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

// The usual text, which needs no escape at all, is copied in blocks of eight without more ado;
// the last block overlaps the one before unless the size is a multiple of eight. Gives how many
// bytes from the start it copied to `p`: all, or those before the first block that needs a look.
// `p` has room for eight bytes at least, and for the whole text.
inline std::size_t copyIfPlain(char* p, std::string_view text) {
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

// Writes the escaped form of text[pos, stop) at `p` and moves `pos` to the end of what it took,
// which is `stop` or up to three bytes past it; gives the end of what it wrote. `p` has room for
// escapedRoom(stop - pos) bytes.
char* escapeUpTo(char* p, std::string_view text, std::size_t& pos, std::size_t stop);

// Appends `text` as a quoted JSON string by the rules of appendJsonString, one code point at a
// time: the oracle that the escaper is checked against, never used to write a reply.
void appendJsonStringReference(std::string& out, std::string_view text);

}  // namespace kestrelane::json_escape
