// The installer child for real: fork, pipe and chroot into a temporary root
// (the tests run as root), the one-child slot and the closing operation.
#include "packages/install_pipe.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

class InstallPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    // As in the installer: a write into a child that has gone fails
    // instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/install-root-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern));
    root_ = pattern;
    ASSERT_EQ(-1, childPid);
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer's check at the child's exit reads /proc, which an empty
    // root lacks; without it the check fails and so does the exit status.
    std::string proc = root_ + "/proc";
    ASSERT_EQ(0, mkdir(proc.c_str(), 0755));
    ASSERT_EQ(0, mount("proc", proc.c_str(), "proc", 0, nullptr)) << strerror(errno);
    procMounted_ = true;
#endif
  }
  void TearDown() override {
    childPid = -1;
    if (procMounted_ && umount2((root_ + "/proc").c_str(), MNT_DETACH) != 0) {
      ADD_FAILURE() << "proc stays mounted in " << root_;
      return;
    }
    std::filesystem::remove_all(root_);
  }

  std::string root_;
  bool procMounted_ = false;
};

// The process ids of this process's children, zombies included.
std::string childrenOfThisProcess() {
  std::ifstream file("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::string children((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return children;
}

bool exitedWithZero(int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace

TEST_F(InstallPipeTest, EmptyPackageChildReadsEndOfInputAndExitsZero) {
  InstallPipe pipe = openInstallPipe(root_.c_str(), false);
  ASSERT_NE(nullptr, pipe);
  EXPECT_GT(childPid, 0);
  EXPECT_EQ(std::to_string(childPid) + " ", childrenOfThisProcess());
  int status = closeChildPipe(pipe);
  EXPECT_TRUE(exitedWithZero(status)) << status;
  EXPECT_EQ(-1, childPid);
  EXPECT_EQ("", childrenOfThisProcess());
}

TEST_F(InstallPipeTest, SlotRefusesASecondStreamWithoutForking) {
  InstallPipe first = openInstallPipe(root_.c_str(), false);
  ASSERT_NE(nullptr, first);
  pid_t pid = childPid;
  std::string children = childrenOfThisProcess();
  EXPECT_EQ(nullptr, openInstallPipe(root_.c_str(), false));
  EXPECT_EQ(pid, childPid);
  EXPECT_EQ(children, childrenOfThisProcess());
  EXPECT_TRUE(exitedWithZero(closeChildPipe(first)));
  // The slot is free again.
  InstallPipe second = openInstallPipe(root_.c_str(), false);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(exitedWithZero(closeChildPipe(second)));
}

TEST_F(InstallPipeTest, CloseWithoutChildLeavesTheStreamAlone) {
  std::string path = root_ + "/stream";
  FILE* stream = fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, stream);
  fputs("kept ", stream);
  EXPECT_EQ(-1, closeChildPipe(stream));
  // Still open, with its buffer.
  EXPECT_GE(fputs("and more", stream), 0);
  EXPECT_EQ(0, fclose(stream));
  std::ifstream written(path);
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ("kept and more", text);
}

TEST_F(InstallPipeTest, ChildThatEndsEarlyMakesTheNextWriteFail) {
  InstallPipe pipe = openInstallPipe(root_.c_str(), false);
  ASSERT_NE(nullptr, pipe);
  pid_t pid = childPid;
  kill(pid, SIGKILL);
  siginfo_t info;
  ASSERT_EQ(0, waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT));
  static const char kBlock[4096] = {};
  errno = 0;
  size_t written = fwrite(kBlock, 1, sizeof kBlock, pipe);
  bool failed = written != sizeof kBlock || fflush(pipe) != 0;
  EXPECT_TRUE(failed);
  EXPECT_EQ(EPIPE, errno);
  int status = closeChildPipe(pipe);
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ("", childrenOfThisProcess());
}

TEST_F(InstallPipeTest, OutputPrintedBeforeTheForkAppearsOnce) {
  // In a helper process whose standard output is a pipe, so that it is
  // fully buffered like the installer's own output into a file.
  int output[2];
  ASSERT_EQ(0, pipe(output));
  fflush(stdout);
  pid_t helper = fork();
  if (helper == 0) {
    dup2(output[1], 1);
    close(output[0]);
    close(output[1]);
    printf("before ");
    InstallPipe stream = openInstallPipe(root_.c_str(), false);
    int status = stream != nullptr ? closeChildPipe(stream) : -1;
    printf("after");
    fflush(stdout);
    _exit(exitedWithZero(status) ? 0 : 1);
  }
  close(output[1]);
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = read(output[0], buffer, sizeof buffer)) > 0) text.append(buffer, size_t(n));
  close(output[0]);
  int status = 0;
  ASSERT_EQ(helper, waitpid(helper, &status, 0));
  EXPECT_TRUE(exitedWithZero(status));
  // The child may print a line of its own in between (the library's
  // message about the empty package), but not the installer's text again.
  EXPECT_EQ(0u, text.find("before "));
  EXPECT_EQ(std::string::npos, text.find("before", 1));
  EXPECT_EQ(text.size() - 5, text.rfind("after"));
}
