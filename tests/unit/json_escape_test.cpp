#include "json_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json_writer.hpp"

namespace kestrelane {
namespace {

std::string reference(std::string_view text) {
  std::string out;
  json_escape::appendJsonStringReference(out, text);
  return out;
}

std::string fast(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

// The oracle itself, against the rules spelt out.
TEST(JsonEscapeReferenceTest, Rules) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain /~\x7f", "\"plain /~\x7f\""},               // the slash and DEL stay
      {"\"\\", R"("\"\\")"},                              // quote and backslash
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},                  // the short forms
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},  // other controls, lower-case hex
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xef\xbf\xbd\xf4\x8f\xbf\xbf", "\"\xc3\xa9\xef\xbf\xbd\xf4\x8f\xbf\xbf\""},
      {"\x80", R"("\ufffd")"},                                          // a stray continuation byte
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                                // overlong, two bytes
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},                      // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                      // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},            // beyond U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // no such lead byte
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},                              // cut short, then more text
      {"\xe2\x82", R"("\ufffd\ufffd")"},                                // cut short by the end
  };
  for (const Case& c : cases) EXPECT_EQ(reference(c.in), c.out) << c.in;
}

// Every text of up to two bytes, and of three over the bytes where the rules change, is written
// alike by the escaper and by the plain loop.
TEST(JsonEscapeTest, AgreesWithThePlainLoopOnEveryShortText) {
  for (unsigned a = 0; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    ASSERT_EQ(fast(one), reference(one)) << a;
    for (unsigned b = 0; b < 256; ++b) {
      const std::string two{static_cast<char>(a), static_cast<char>(b)};
      ASSERT_EQ(fast(two), reference(two)) << a << " " << b;
    }
  }
  const unsigned char edges[] = {0x00, 0x1f, 0x20, '"',  '&',  '<',  '>',  '\\', 0x7f,
                                 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xa8, 0xbf, 0xc0, 0xc2,
                                 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        for (unsigned char d : {0x80, 0xbf, 0x41}) {
          const std::string text{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                 static_cast<char>(d)};
          ASSERT_EQ(fast(text), reference(text));
          // Where a block of eight ends, and where the escaper's first chunk does.
          for (const std::size_t before : {std::size_t{5}, json_escape::kChunk - 2}) {
            if (before > 5 && d != 0x80) continue;
            const std::string in = std::string(before, 'a') + text;
            ASSERT_EQ(fast(in), reference(in)) << before;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kestrelane
