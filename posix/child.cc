// The one child slot and the descriptor rule of every forked child.
#include "posix/child.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "posix/io.h"

pid_t childPid = -1;

void (*onChildClosed)(int status) = nullptr;

namespace {

int keptFds[kMaxKeptDescriptors] = {-1, -1, -1, -1};

void closeRange(unsigned first, unsigned last) {
  if (first > last || close_range(first, last, 0) == 0) return;
  // Kernels before 5.9: every descriptor the limit allows.
  struct rlimit limit;
  rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 1024;
  for (rlim_t fd = first; fd < end && fd <= last; ++fd) close(int(fd));
}

}  // namespace

void keepInChildren(int fd) {
  if (fd < 0) return;
  for (int& kept : keptFds)
    if (kept == fd) return;
  for (int& kept : keptFds)
    if (kept < 0) {
      kept = fd;
      return;
    }
}

void forgetInChildren(int fd) {
  for (int& kept : keptFds)
    if (kept == fd) kept = -1;
}

void closeDescriptorsFrom(int first) {
  // The gaps between the kept descriptors, lowest first (async-signal-safe:
  // no allocation, a sort of four).
  int kept[kMaxKeptDescriptors];
  for (int i = 0; i < kMaxKeptDescriptors; ++i) kept[i] = keptFds[i];
  for (int i = 1; i < kMaxKeptDescriptors; ++i)
    for (int j = i; j > 0 && unsigned(kept[j]) < unsigned(kept[j - 1]); --j) std::swap(kept[j], kept[j - 1]);
  unsigned from = unsigned(first);
  for (int fd : kept) {
    if (fd < first) continue;
    closeRange(from, unsigned(fd) - 1);
    from = unsigned(fd) + 1;
  }
  closeRange(from, UINT_MAX);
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
  if (fclose(stream) != 0) {
    if (onChildClosed != nullptr) onChildClosed(-1);
    return -1;
  }
  int status = waitForChild(pid);
  if (onChildClosed != nullptr) onChildClosed(status);
  return status;
}

bool exitedWithZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
