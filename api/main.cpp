// kestrelane-api: the local HTTP API behind the browser console. Run without arguments (there are
// no settings for the address) it serves until the listener fails, then exits with status 1;
// --help and --version only print.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "command_line.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "server.hpp"

int main(int argc, char** argv) {
  if (argc > 1) return kestrelane::answerCommandLine(argc, argv);
  // A client that goes away mid-reply must not kill the process. Children get default
  // dispositions back when they are spawned.
  std::signal(SIGPIPE, SIG_IGN);
  // A parent may start us with SIGCHLD ignored (the disposition survives exec); the kernel would
  // then reap every child itself and no exit status could be read, so every command would count
  // as failed.
  std::signal(SIGCHLD, SIG_DFL);
  // Children are watched through descriptors, never through SIGCHLD, which the kernel drops at
  // once for a process that leaves it at its default; but a child that ends while the thread
  // that started it still blocks every signal inside posix_spawn leaves it pending for the whole
  // process, and the kernel then wakes another thread (an event loop, say) just to discard it.
  // Blocked here, before any thread starts, it is blocked in all of them and wakes none.
  // Children start with an empty mask of their own.
  sigset_t childExits;
  sigemptyset(&childExits);
  sigaddset(&childExits, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &childExits, nullptr);
  // Before anything large is allocated: large replies held while slow clients read them must
  // not leave their size again in freed memory that the allocator keeps.
  kestrelane::platform::returnLargeBlocksWhenFreed();
  kestrelane::logLine(std::string("kestrelane api listening on ") + kestrelane::kListenAddress);
  auto server = kestrelane::NewServer();
  const std::string failure = server->ListenAndServe(kestrelane::kListenAddress);
  kestrelane::logLine(failure);
  // _exit, not exit: a reset or a catalogue may still be running on its pool, and exit would
  // destroy static objects (the built-in catalogue, the libraries' own) under it. The Server is
  // left as it is (its pools are not joined), so no work still in hand can hold up the exit. The
  // log is written unbuffered, so nothing is lost. A sanitizer build checks for leaks first, as
  // exit would have it do.
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(1);
}
