// The floor under /health: the same command lines run back to back by the plainest spawner that
// still reads each child's output, so that what /health costs beyond it is the server's own.
//
//   spawn_floor LIST ITERATIONS
//
// LIST holds one step per line, fields separated by 0x1f: either PATH, ARGV0, ARGS... (run it,
// stdout to a pipe read to its end, stdin and stderr on /dev/null, then wait for it), or
// "@connect", HOST, PORT (one blocking connect, then close). The environment is passed on
// unchanged. Prints the wall time of each pass over the list in nanoseconds, one per line.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

enum { kMaxSteps = 256, kMaxArgs = 32 };

struct Step {
  int isConnect;
  struct sockaddr_in address;
  char* path;
  char* argv[kMaxArgs + 1];
};

static void die(const char* what) {
  fprintf(stderr, "spawn_floor: %s: %s\n", what, strerror(errno));
  exit(2);
}

static int readSteps(const char* file, struct Step* steps) {
  FILE* in = fopen(file, "r");
  if (in == NULL) die(file);
  int count = 0;
  char* line = NULL;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, in)) > 0) {
    if (line[length - 1] == '\n') line[--length] = '\0';
    if (length == 0) continue;
    if (count == kMaxSteps) {
      fprintf(stderr, "spawn_floor: more than %d steps\n", kMaxSteps);
      exit(2);
    }
    struct Step* step = &steps[count++];
    memset(step, 0, sizeof *step);
    char* fields[kMaxArgs + 2];
    int n = 0;
    // Each step keeps its own copy of the line; the fields point into it.
    for (char *rest = strdup(line), *field; (field = strsep(&rest, "\x1f")) != NULL;) {
      if (n == kMaxArgs + 1) {
        fprintf(stderr, "spawn_floor: step %d has too many fields\n", count);
        exit(2);
      }
      fields[n++] = field;
    }
    if (strcmp(fields[0], "@connect") == 0) {
      if (n != 3) {
        fprintf(stderr, "spawn_floor: step %d: @connect HOST PORT\n", count);
        exit(2);
      }
      step->isConnect = 1;
      step->address.sin_family = AF_INET;
      step->address.sin_port = htons((unsigned short)atoi(fields[2]));
      if (inet_pton(AF_INET, fields[1], &step->address.sin_addr) != 1) {
        fprintf(stderr, "spawn_floor: step %d: bad host %s\n", count, fields[1]);
        exit(2);
      }
      continue;
    }
    if (n < 2) {
      fprintf(stderr, "spawn_floor: step %d: PATH ARGV0 [ARGS...]\n", count);
      exit(2);
    }
    step->path = fields[0];
    for (int i = 1; i < n; ++i) step->argv[i - 1] = fields[i];
    step->argv[n - 1] = NULL;
  }
  free(line);
  fclose(in);
  return count;
}

static void runConnect(const struct Step* step) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  // Refused or not, the answer is all the probe wants.
  (void)connect(fd, (const struct sockaddr*)&step->address, sizeof step->address);
  close(fd);
}

static void runChild(const struct Step* step) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int err = posix_spawn(&pid, step->path, &actions, NULL, step->argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (err != 0) {
    errno = err;
    die(step->path);
  }
  char scratch[4096];
  for (;;) {
    const ssize_t got = read(ends[0], scratch, sizeof scratch);
    if (got > 0) continue;
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  close(ends[0]);
  while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
  }
}

static long long nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: spawn_floor LIST ITERATIONS\n");
    return 2;
  }
  static struct Step steps[kMaxSteps];
  const int count = readSteps(argv[1], steps);
  const int iterations = atoi(argv[2]);
  for (int i = 0; i < iterations; ++i) {
    const long long start = nowNs();
    for (int s = 0; s < count; ++s) {
      if (steps[s].isConnect) {
        runConnect(&steps[s]);
      } else {
        runChild(&steps[s]);
      }
    }
    printf("%lld\n", nowNs() - start);
  }
  return 0;
}
