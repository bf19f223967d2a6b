// The one child slot and the descriptor rule of every forked child.
#include "posix/child.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "posix/io.h"

pid_t childPid = -1;

void closeDescriptorsFrom(int first) {
  if (close_range(unsigned(first), UINT_MAX, 0) == 0) return;
  // Kernels before 5.9: every descriptor the limit allows.
  struct rlimit limit;
  rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1024;
  for (rlim_t fd = rlim_t(first); fd < last; ++fd) close(int(fd));
}

FILE* openChildStream(ChildPipe direction, const std::function<void()>& body) {
  if (childPid != -1) return nullptr;
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // fds[0] reads, fds[1] writes; the parent keeps the end the child does not.
  const bool toInput = direction == ChildPipe::kToInput;
  const int childFd = toInput ? 0 : 1;
  const int childEnd = toInput ? fds[0] : fds[1];
  const int parentEnd = toInput ? fds[1] : fds[0];
  FILE* stream = fdopen(parentEnd, toInput ? "w" : "r");
  if (stream == nullptr) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  pid_t pid = fork();
  if (pid < 0) {
    fclose(stream);
    close(childEnd);
    return nullptr;
  }
  if (pid == 0) {
    if (childEnd != childFd) {
      dup2(childEnd, childFd);
      close(childEnd);
    }
    // Closed by its number too: with descriptor 0, 1 or 2 closed in the
    // parent, the pipe may lie below 3.
    if (parentEnd != childFd) close(parentEnd);
    closeDescriptorsFrom(3);
    body();
    _exit(127);
  }
  close(childEnd);
  childPid = pid;
  return stream;
}

int closeChildPipe(FILE* stream) {
  if (childPid == -1) return -1;
  pid_t pid = childPid;
  childPid = -1;
  if (fclose(stream) != 0) return -1;
  return waitForChild(pid);
}
