// The installer child and the one-child slot shared with the tool runners.
#include "packages/install_pipe.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <streambuf>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/oom_score.h"
#include "core/posix_io.h"
#include "libinstall/package.h"

pid_t childPid = -1;

namespace {

// Descriptors 3..15 may hold the installer's own files and both pipe ends.
constexpr int kLastInheritedFd = 15;
// How much crosses the pipe at once: its default capacity.
constexpr size_t kPipeBlockSize = 64 * 1024;

void closeDescriptorsFrom(int first) {
  for (int fd = first; fd <= kLastInheritedFd; ++fd) close(fd);
}

// Standard input read straight from descriptor 0. The child's copy of the
// stdin stream may still buffer console bytes that the installer read ahead
// of its last key (a quick "yy" at a question); read through that stream
// they would land in front of the package file.
class DescriptorInput : public std::streambuf {
 protected:
  int_type underflow() override {
    ssize_t n = readRetrying(0, buffer_, sizeof buffer_);
    if (n <= 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  char buffer_[kPipeBlockSize];
};

}  // namespace

InstallPipe openInstallPipe(const char* root, bool initFlag) {
  if (childPid != -1) return nullptr;
  int fds[2];
  if (pipe(fds) != 0) return nullptr;
  // What the installer has printed but not yet written would otherwise be
  // written a second time when the child's copy of the stream is flushed.
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    // The installer's abort handler is no business of the child: run here on
    // an interrupt from a controlling terminal, it would take the package
    // bytes on its standard input for keys, ring a bell for each and reboot
    // the machine at the first newline byte.
    signal(SIGINT, SIG_DFL);
    // The out-of-memory killer may end a child, never the installer that
    // holds the installation material (see setOomScoreAdjustment).
    setOomScoreAdjustment(kOomDefault);
    dup2(fds[0], 0);
    // Both ends are closed by their numbers too: with many files open they
    // may lie above 15, and a write end left open here would keep the child
    // from ever seeing the end of its input.
    if (fds[0] != 0) close(fds[0]);
    close(fds[1]);
    closeDescriptorsFrom(3);
    // A normal exit, so that the child's streams are flushed. Its status
    // tells the flow whether the package was installed: a refused package
    // must not end the installation in a plain success.
    exit(runPackageInstaller(root, initFlag) == 0 ? 0 : 1);
  }
  close(fds[0]);
  FILE* stream = fdopen(fds[1], "w");
  if (stream == nullptr) {
    // The child reads end of input once this end is closed and exits; it is
    // reaped here so that no zombie stays behind.
    close(fds[1]);
    waitForChild(pid);
    return nullptr;
  }
  // The flows write 4096-byte blocks; handing them on in larger writes
  // spares both processes a system call and a switch per block, which under
  // emulation cost more than the installation's own file writes.
  setvbuf(stream, nullptr, _IOFBF, kPipeBlockSize);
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

int runPackageInstaller(const char* root, bool initFlag) {
  if (root != nullptr && chroot(root) != 0) {
    // Ignored by design: the package library reports what it cannot write.
  }
  if (chdir("/") != 0) {
  }
  Repo& repo = Repo::getRepo();
  repo.init(initFlag);
  DescriptorInput input;
  std::streambuf* previous = std::cin.rdbuf(&input);
  std::map<std::string, bool> options;
  int result = repo.installFrom(std::cin, 1, options);
  std::cin.rdbuf(previous);
  return result;
}
