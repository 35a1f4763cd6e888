/*
 * Builds each entry whole in memory, stamp, message and newline, before handing it to standard
 * error in one call.
 */
#include "log.hpp"

#include <unistd.h>

#include <cstdio>

#include "write_all.hpp"

namespace kestrelane {

std::string formatLogLine(std::time_t when, std::string_view message) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line = stamp;
  line += message;
  // The stamp is already in the line, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  writeAll(STDERR_FILENO, formatLogLine(std::time(nullptr), message));
}

}  // namespace kestrelane
