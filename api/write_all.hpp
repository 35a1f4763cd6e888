// Writing a whole text to a descriptor: a short write (a pipe, a signal) goes on with the rest.
#pragma once

#include <string_view>

namespace kestrelane {

// Writes all of `data` to `fd`, again after an interrupted call; gives false at the first write
// that fails or writes nothing, with errno as that write left it.
bool writeAll(int fd, std::string_view data);

}  // namespace kestrelane
