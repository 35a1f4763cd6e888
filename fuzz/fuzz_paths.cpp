// The router's path cleaning on any bytes. A cleaned path is what the router matches routes
// against and what a redirect sends the client to, so it must be clean by every measure and
// must clean to itself, or a client would be redirected in a loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "paths.hpp"

using kestrelane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = kestrelane::cleanRequestPath(path);

  check(cleaned.starts_with('/'), "a cleaned path is absolute");
  check(cleaned.find("//") == std::string::npos, "no empty element");
  // Dot elements are gone wherever they stand, at the end included.
  const std::string bounded = cleaned + "/";
  check(bounded.find("/./") == std::string::npos, "no \".\" element");
  check(bounded.find("/../") == std::string::npos, "no \"..\" element");
  check(cleaned.ends_with('/') == (cleaned == "/" || path.ends_with('/')),
        "a trailing slash is kept, and only that one");
  check(kestrelane::cleanRequestPath(cleaned) == cleaned, "cleaning a clean path changes nothing");
  return 0;
}
