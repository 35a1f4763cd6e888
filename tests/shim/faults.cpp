// Preloaded (LD_PRELOAD) into a test process to fail system calls on demand, the way a machine
// that runs out of threads or a network stack with errors pending makes them fail. The files in
// the directory that KESTRELANE_FAULTS names switch the faults, and may come and go while the
// process runs:
//
//   threads      while it exists, pthread_create fails with EAGAIN, as under RLIMIT_NPROC
//   accept       while it exists, accept4 fails with the error number the file holds
//   accept-once  the next accept4 fails with the error number the file holds; the file goes
//
// A refused accept4 leaves the pending connection where it is, for the next call.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// `dir`/`name` in `out`; false when KESTRELANE_FAULTS is unset or the path too long.
bool faultPath(const char* name, char* out, std::size_t size) {
  const char* dir = std::getenv("KESTRELANE_FAULTS");
  if (dir == nullptr || std::strlen(dir) + std::strlen(name) + 2 > size) return false;
  std::strcpy(out, dir);
  std::strcat(out, "/");
  std::strcat(out, name);
  return true;
}

bool faultOn(const char* name) {
  char path[4096];
  return faultPath(name, path, sizeof path) && ::access(path, F_OK) == 0;
}

// The error number held by the fault file `name`, or 0 when there is none; `consume` removes it.
int faultErrno(const char* name, bool consume) {
  char path[4096];
  if (!faultPath(name, path, sizeof path)) return 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[16] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  if (consume && ::unlink(path) != 0) return 0;
  return std::atoi(text);
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (faultOn("threads")) return EAGAIN;
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create real = next<Create>("pthread_create");
  return real(thread, attr, start, arg);
}

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  int err = faultErrno("accept-once", true);
  if (err == 0) err = faultErrno("accept", false);
  if (err != 0) {
    errno = err;
    return -1;
  }
  using Accept = int (*)(int, sockaddr*, socklen_t*, int);
  static const Accept real = next<Accept>("accept4");
  return real(fd, addr, len, flags);
}
