// The command line. The server itself takes no arguments; --help and --version only print.
#pragma once

namespace kestrelane {

// Answers a command line that has arguments: prints the help text or the name and version to
// standard output and gives 0, or prints the usage to standard error and gives 2 for anything
// else. Serves nothing.
int answerCommandLine(int argc, const char* const* argv);

}  // namespace kestrelane
