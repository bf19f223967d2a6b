// The child slot and the descriptor rule, with real forked children.
#include "posix/child.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "posix/io.h"

namespace {

// Descriptors above 2 that this process holds, "3 7 " and so on; the
// listing's own descriptor is left out.
std::string extraDescriptors() {
  std::string found;
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) return "no /proc/self/fd";
  while (struct dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    int fd = atoi(entry->d_name);
    if (fd > 2 && fd != dirfd(listing)) found += std::to_string(fd) + " ";
  }
  closedir(listing);
  return found;
}

std::string readAll(FILE* stream) {
  std::string text;
  for (int c; (c = fgetc(stream)) != EOF;) text += char(c);
  return text;
}

int exitCode(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Eighteen descriptors more than usual, so that a new pipe lies above them
// (above 15 and beyond), as in an installer with many files open.
class ManyDescriptors {
 public:
  ManyDescriptors() {
    for (int i = 0; i < 18; ++i) fds_.push_back(open("/dev/null", O_RDONLY));
  }
  ~ManyDescriptors() {
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
};

class ChildStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(-1, childPid);
  }
  void TearDown() override { EXPECT_EQ(-1, childPid); }
};

TEST_F(ChildStreamTest, ChildKeepsOnlyItsStandardDescriptors) {
  ManyDescriptors many;
  // From the child's output: what it holds besides 0, 1 and 2.
  FILE* out = openChildStream(ChildPipe::kFromOutput, [] {
    std::string held = extraDescriptors();
    writeAll(1, held.data(), held.size());
    _exit(0);
  });
  ASSERT_NE(nullptr, out);
  EXPECT_GT(fileno(out), 15);
  EXPECT_EQ("", readAll(out));
  EXPECT_EQ(0, exitCode(closeChildPipe(out)));

  // Into the child's input: a kept write end would also hold back the end
  // of its input; the child reads to the end, then reports by exit status.
  FILE* in = openChildStream(ChildPipe::kToInput, [] {
    bool clean = extraDescriptors().empty();
    char buffer[64];
    std::string input;
    for (ssize_t n; (n = readRetrying(0, buffer, sizeof buffer)) > 0;) input.append(buffer, size_t(n));
    _exit(!clean ? 1 : input == "table\n" ? 0 : 2);
  });
  ASSERT_NE(nullptr, in);
  EXPECT_GT(fileno(in), 15);
  fputs("table\n", in);
  EXPECT_EQ(0, exitCode(closeChildPipe(in)));
}

TEST_F(ChildStreamTest, SlotHoldsOneChildUntilItsStreamIsClosed) {
  FILE* first = openChildStream(ChildPipe::kFromOutput, [] { _exit(3); });
  ASSERT_NE(nullptr, first);
  pid_t pid = childPid;
  EXPECT_GT(pid, 0);
  bool ran = false;
  EXPECT_EQ(nullptr, openChildStream(ChildPipe::kToInput, [&ran] { ran = true; }));
  EXPECT_EQ(pid, childPid);
  EXPECT_EQ(3, exitCode(closeChildPipe(first)));
  EXPECT_FALSE(ran);
  // With the slot free, closing does not touch the stream.
  FILE* stream = fopen("/dev/null", "r");
  EXPECT_EQ(-1, closeChildPipe(stream));
  fclose(stream);
}

TEST_F(ChildStreamTest, ABodyThatReturnsEndsTheChildWith127) {
  FILE* in = openChildStream(ChildPipe::kToInput, [] {});
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(127, exitCode(closeChildPipe(in)));
}

TEST(CloseDescriptorsFrom, ClosesEveryDescriptorFromTheFirstUp) {
  ManyDescriptors many;
  int high = dup2(0, 900);
  ASSERT_EQ(900, high);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    closeDescriptorsFrom(3);
    _exit(extraDescriptors().empty() && fcntl(2, F_GETFD) != -1 ? 0 : 1);
  }
  EXPECT_EQ(0, exitCode(waitForChild(pid)));
  close(high);
}

}  // namespace
