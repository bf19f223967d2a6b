// The installer child and the one-child slot shared with the tool runners.
#include "packages/install_pipe.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "libinstall/package.h"

pid_t childPid = -1;

namespace {

// Descriptors 3..15 may hold the installer's own files and both pipe ends.
constexpr int kLastInheritedFd = 15;

void closeDescriptorsFrom(int first) {
  for (int fd = first; fd <= kLastInheritedFd; ++fd) close(fd);
}

}  // namespace

InstallPipe openInstallPipe(const char* root, bool initFlag) {
  if (childPid != -1) return nullptr;
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    dup2(fds[0], 0);
    closeDescriptorsFrom(3);
    runPackageInstaller(root, initFlag);
    // A normal exit: the child's streams are flushed, the status is 0
    // whatever the package library said.
    exit(0);
  }
  close(fds[0]);
  FILE* stream = fdopen(fds[1], "w");
  if (stream == nullptr) {
    // The child reads end of input once this end is closed and exits; it is
    // reaped here so that no zombie stays behind.
    close(fds[1]);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
  }
  childPid = pid;
  return stream;
}

int closeChildPipe(FILE* stream) {
  if (childPid == -1) return -1;
  pid_t pid = childPid;
  childPid = -1;
  if (fclose(stream) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int runPackageInstaller(const char* root, bool initFlag) {
  if (root != nullptr && chroot(root) != 0) {
    // Ignored by design: the package library reports what it cannot write.
  }
  if (chdir("/") != 0) {
  }
  Repo& repo = Repo::getRepo();
  repo.init(initFlag);
  std::map<std::string, bool> options;
  return repo.installFrom(std::cin, 1, options);
}
