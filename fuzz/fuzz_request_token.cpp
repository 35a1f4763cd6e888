// Finding a request's token on any header values. The input is three lines: Authorization,
// X-Bridge-Token and X-Kestrelane-Token (a header value never holds a line break).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth.hpp"
#include "fuzz_check.hpp"
#include "text.hpp"

using kestrelane::trimSpace;
using kestrelane::fuzz::check;

namespace {

std::string_view nextLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view authorization = nextLine(rest);
  const std::string_view bridge = nextLine(rest);
  const std::string_view kestrelane = rest;
  const std::string token = kestrelane::requestToken(authorization, bridge, kestrelane);

  check(trimSpace(token) == token, "the token is trimmed");
  const std::string_view auth = trimSpace(authorization);
  if (auth.empty()) {
    const std::string_view fallback =
        trimSpace(bridge).empty() ? trimSpace(kestrelane) : trimSpace(bridge);
    check(token == fallback, "without Authorization the first non-blank token header decides");
    return 0;
  }
  // Authorization decides: the token is its tail, and all of it unless a Bearer prefix goes.
  check(auth.ends_with(token), "the token comes from Authorization");
  const bool bearer = auth.size() > 7 && kestrelane::equalFoldAscii(auth.substr(0, 7), "Bearer ");
  check(bearer || token == auth, "a value without the Bearer prefix is the token itself");
  check(!bearer || token.size() < auth.size() - 6, "the Bearer prefix does not stay");
  return 0;
}
