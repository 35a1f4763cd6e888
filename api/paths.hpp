// Lexical path handling: the router's path cleaning and the joining of file paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrelane {

// Lexically cleans a slash-separated path: repeated slashes collapse, "." elements go, each ".."
// removes the element before it (a ".." at the root of an absolute path is dropped). The result
// of an empty path is "."; no trailing slash is kept except for the root "/".
std::string cleanFilePath(std::string_view path);

// The router's cleaning of a request path: an empty path becomes "/", a missing leading "/" is
// supplied, then cleanFilePath, and a trailing slash of the request path is kept.
std::string cleanRequestPath(std::string_view path);

// Joins the elements with "/" and cleans the result; empty elements are skipped.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The home directory from HOME; std::nullopt when it is unset or empty.
std::optional<std::string> homeDirectory();

}  // namespace kestrelane
