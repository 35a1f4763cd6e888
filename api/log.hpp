// The process log: standard error, one line per entry, stamped with the local date and time.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace kestrelane {

// "YYYY/MM/DD HH:MM:SS message\n" in local time; the newline is added only when missing.
std::string formatLogLine(std::time_t when, std::string_view message);

// Writes one line to standard error in a single write, so lines of concurrent writers never
// interleave.
void logLine(std::string_view message);

}  // namespace kestrelane
