// Small text helpers shared across the program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelane {

// Removes leading and trailing white space: the ASCII white-space bytes (space, \t, \n, \v, \f,
// \r) and the Unicode white-space characters U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000 encoded in UTF-8. Inner white space stays.
std::string_view trimSpace(std::string_view text);

// True when the two texts are equal ignoring ASCII letter case.
bool equalFoldAscii(std::string_view a, std::string_view b);

// Lower-cases ASCII letters; other bytes are unchanged.
std::string toLowerAscii(std::string_view text);

}  // namespace kestrelane
