#include "text.hpp"

#include <gtest/gtest.h>

namespace kestrelane {
namespace {

TEST(TrimSpaceTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  active\n", "active"},
      {"\n a\nb \n", "a\nb"},                          // inner line breaks stay
      {"\xc2\xa0x\xc2\x85", "x"},                      // U+00A0, U+0085
      {"\xe3\x80\x80x\xe2\x80\x8a", "x"},              // U+3000, U+200A
      {"\xe1\x9a\x80x\xe2\x80\xa8\xe2\x80\xa9", "x"},  // U+1680, U+2028, U+2029
      {"\xe2\x80\xafx\xe2\x81\x9f", "x"},              // U+202F, U+205F
      {"x\xe2\x80\x8b", "x\xe2\x80\x8b"},              // U+200B is not white space
      {"\xa0x", "\xa0x"},                              // a lone continuation byte stays
      {"x\xc2", "x\xc2"},                              // a cut sequence stays
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trimSpace(in), out) << in;
}

TEST(EqualFoldAsciiTest, Table) {
  EXPECT_TRUE(equalFoldAscii("Bearer ", "bEARER "));
  EXPECT_TRUE(equalFoldAscii("", ""));
  EXPECT_FALSE(equalFoldAscii("Bearer", "Bearer "));
  EXPECT_FALSE(equalFoldAscii("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
}

}  // namespace
}  // namespace kestrelane
