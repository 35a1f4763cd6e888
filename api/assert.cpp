#include "assert.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "write_all.hpp"

namespace kestrelane {

void assertionFailed(const char* condition, const char* why, const char* file, int line) {
  // One write, as the log's lines are: concurrent writers' lines never interleave with it.
  std::string text = "assertion failed: ";
  text += condition;
  text += " (";
  text += why;
  text += ") at ";
  const std::string_view path = file;
  text += path.substr(path.rfind('/') + 1);
  text += ':';
  text += std::to_string(line);
  text += '\n';
  writeAll(STDERR_FILENO, text);
  std::abort();
}

}  // namespace kestrelane
