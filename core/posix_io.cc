// Interrupted system calls retried in one place.
#include "core/posix_io.h"

#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>

ssize_t readRetrying(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    // errno means something only after a negative result, so the loop tests the count first.
    n = read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool writeAll(int fd, const void* bytes, size_t size) {
  const char* next = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t n = write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 would make no progress and loop forever, so it counts as failure.
    if (n <= 0) return false;
    next += n;
    size -= size_t(n);
  }
  return true;
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // errno is left as waitpid set it; superviseChild prints it.
    if (errno != EINTR) return -1;
  }
  return status;
}
