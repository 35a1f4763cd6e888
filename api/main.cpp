// kestrelane-api: the local HTTP API behind the browser console. No arguments, no settings for
// the address; it serves until the listener fails, then exits with status 1.
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "log.hpp"
#include "server.hpp"

int main() {
  // A client that goes away mid-reply must not kill the process. Children get default
  // dispositions back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);
  kestrelane::logLine(std::string("kestrelane api listening on ") + kestrelane::kListenAddress);
  auto server = kestrelane::NewServer();
  const std::string failure = server->ListenAndServe(kestrelane::kListenAddress);
  kestrelane::logLine(failure);
  // exit, not _exit: the leak check of a sanitizer build runs at exit. The Server is left as it
  // is (its pools are not joined), so no work still in hand can hold up the exit.
  std::exit(1);
}
