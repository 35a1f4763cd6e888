// Preloaded (LD_PRELOAD) into a test process to refuse pidfd_open, the way a kernel before 5.3
// (ENOSYS) or a seccomp profile (EPERM) does. KESTRELANE_PIDFD_ERRNO=EPERM picks EPERM, anything
// else ENOSYS. Each refused call appends a line to the file that KESTRELANE_PIDFD_LOG names, when
// it is set, so that a test can tell that the program really asked.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" int pidfd_open(pid_t, unsigned int) {
  if (const char* log = std::getenv("KESTRELANE_PIDFD_LOG")) {
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      static constexpr char kLine[] = "refused\n";
      [[maybe_unused]] const ssize_t written = ::write(fd, kLine, sizeof kLine - 1);
      ::close(fd);
    }
  }
  const char* which = std::getenv("KESTRELANE_PIDFD_ERRNO");
  errno = which != nullptr && std::strcmp(which, "EPERM") == 0 ? EPERM : ENOSYS;
  return -1;
}
