// The installer child for real: fork, pipe and chroot into a temporary root
// (the tests run as root), the one-child slot and the closing operation.
#include "packages/install_pipe.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libinstall/database.h"
#include "libinstall/installer.h"
#include "libinstall/test_support.h"
#include "packages/test_packages.h"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's check at exit reads /proc, which an installer child
// chrooted into a bare test root lacks; the failed check would turn the
// child's exit status 0 into 1. Such a process goes unchecked (in every
// test of this binary that starts one).
extern "C" int __lsan_is_turned_off() { return access("/proc/self", F_OK) != 0; }
#endif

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
  }
  void TearDown() override {
    childPid = -1;
    std::filesystem::remove_all(root_);
  }

  std::string root_;
};

// The process ids of this process's children, zombies included.
std::string childrenOfThisProcess() {
  std::ifstream file("/proc/self/task/" + std::to_string(getpid()) + "/children");
  std::string children((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return children;
}

bool exitedWith(int code, int status) { return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code; }

// Writes `bytes` into the pipe in blocks of 4096, as the flows do.
bool feed(InstallPipe pipe, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += 4096) {
    size_t n = std::min<size_t>(4096, bytes.size() - at);
    if (fwrite(bytes.data() + at, 1, n, pipe) != n) return false;
  }
  return true;
}

// One package through a fresh installer child, as a flow installs it.
bool installWhole(const char* root, InstallInto into, const std::string& package) {
  InstallPipe pipe = openInstallPipe(root, into);
  if (pipe == nullptr) return false;
  bool fed = feed(pipe, package);
  return exitedWithZero(closeChildPipe(pipe)) && fed;
}

std::string contentOf(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A file name no other test (nor the host) uses.
std::string markerPath() { return "etc/install-pipe-test-" + std::to_string(getpid()); }

std::string markerPackage() {
  return testPackageBytes("name: marker\nversion: 1\n", {{markerPath(), "hello\n"}});
}

// Runs `body` in a forked helper process and returns its exit status.
template <typename Body>
int inHelper(Body body) {
  fflush(stdout);
  pid_t helper = fork();
  if (helper == 0) _exit(body());
  int status = -1;
  waitpid(helper, &status, 0);
  return status;
}

// Waits (10 s at most) until `pid` blocks in read(2) on descriptor 0.
bool waitUntilReading(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd;
    syscall >> number >> fd;
    // The number is that of the calling architecture: 0 on x86-64, 3 on i386.
    if (number == std::to_string(SYS_read) && fd == "0x0") return true;
    usleep(1000);
  }
  return false;
}

}  // namespace

// An empty input is no package: the child reads its end and says that
// nothing was installed.
TEST_F(InstallPipeTest, EmptyPackageChildReadsEndOfInputAndExitsOne) {
  InstallPipe pipe = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
  ASSERT_NE(nullptr, pipe);
  EXPECT_GT(childPid, 0);
  EXPECT_EQ(std::to_string(childPid) + " ", childrenOfThisProcess());
  int status = closeChildPipe(pipe);
  EXPECT_TRUE(exitedWith(1, status)) << status;
  EXPECT_EQ(-1, childPid);
  EXPECT_EQ("", childrenOfThisProcess());
}

TEST_F(InstallPipeTest, SlotRefusesASecondStreamWithoutForking) {
  InstallPipe first = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
  ASSERT_NE(nullptr, first);
  pid_t pid = childPid;
  std::string children = childrenOfThisProcess();
  EXPECT_EQ(nullptr, openInstallPipe(root_.c_str(), InstallInto::kNewSystem));
  EXPECT_EQ(pid, childPid);
  EXPECT_EQ(children, childrenOfThisProcess());
  EXPECT_TRUE(exitedWith(1, closeChildPipe(first)));
  // The slot is free again.
  InstallPipe second = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(exitedWith(1, closeChildPipe(second)));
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
  InstallPipe pipe = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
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
    InstallPipe stream = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
    int status = stream != nullptr ? closeChildPipe(stream) : -1;
    printf("after");
    fflush(stdout);
    _exit(exitedWith(1, status) ? 0 : 1);  // nothing to install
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

TEST_F(InstallPipeTest, PackageLandsBelowTheChildsRoot) {
  std::string package = markerPackage();
  ASSERT_FALSE(package.empty());
  InstallPipe pipe = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
  ASSERT_NE(nullptr, pipe);
  EXPECT_TRUE(feed(pipe, package));
  EXPECT_TRUE(exitedWithZero(closeChildPipe(pipe)));
  EXPECT_EQ("hello\n", contentOf(root_ + "/" + markerPath()));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/var/pdb/marker/info"));
  EXPECT_FALSE(std::filesystem::exists("/" + markerPath()));
}

// The flow names the packages that were not installed from this status.
TEST_F(InstallPipeTest, RejectedPackageEndsWithStatusOne) {
  std::string flipped = markerPackage();
  size_t content = flipped.find("hello\n");
  ASSERT_NE(std::string::npos, content);
  flipped[content] = 'j';  // the checksum at the end no longer matches
  for (const std::string& package : {flipped, std::string(10000, 'x'), std::string("short")}) {
    InstallPipe pipe = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
    ASSERT_NE(nullptr, pipe);
    // The library reads a refused package to its end, so every write succeeds.
    EXPECT_TRUE(feed(pipe, package));
    EXPECT_TRUE(exitedWith(1, closeChildPipe(pipe)));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/" + markerPath()));
  }
}

// What the installer child does for every package: a forked process that
// changes its root and runs Repo::installFrom on its standard input; a
// truncated package is refused with the library's reason, a whole one goes
// in with its links and its record.
TEST_F(InstallPipeTest, InstallerChildInstallsIntoItsChangedRoot) {
  int rootFd = open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_LE(0, rootFd);
  std::string error;
  ASSERT_TRUE(vrp::initDatabase(rootFd, &error)) << error;
  const std::string package =
      vrptest::makePackage(vrptest::metadataText("system"),
                           {vrptest::dir("boot"), vrptest::file("boot/vmlinuz", std::string(20000, 'k')),
                            vrptest::symlink("vmlinuz", "/boot/vmlinuz")});
  const std::string bad = package.substr(0, package.size() - 700);
  ::testing::internal::CaptureStdout();
  for (const std::string* bytes : {&bad, &package}) {
    FILE* pipe = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
    ASSERT_NE(nullptr, pipe);
    for (size_t pos = 0; pos < bytes->size(); pos += 4096)
      ASSERT_EQ(1u, fwrite(bytes->data() + pos, std::min<size_t>(4096, bytes->size() - pos), 1, pipe));
    // The child's status says whether the package went in.
    int status = closeChildPipe(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (bytes == &bad ? 1 : 0)) << status;
  }
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      "ERROR: package system-1.0 not installed: truncated package (end of archive)\nInstalled system-1.0\n",
      output);
  EXPECT_EQ(std::string(20000, 'k'), vrptest::readFile(root_ + "/boot/vmlinuz"));
  char target[64] = {};
  ASSERT_LT(0, readlink((root_ + "/vmlinuz").c_str(), target, sizeof target - 1));
  EXPECT_STREQ("/boot/vmlinuz", target);
  std::string metadata;
  std::vector<vrp::InstalledFile> files;
  EXPECT_TRUE(vrp::readInstalled(rootFd, "system", &metadata, &files));
  close(rootFd);
}

// How each flow hands a package over: its bytes from a source in blocks of
// 4096, and what became of it; the slot is free again after every ending.
TEST_F(InstallPipeTest, InstallThroughChildTellsEachEnding) {
  const std::string whole = markerPackage();
  ASSERT_FALSE(whole.empty());
  std::string damaged = whole;
  damaged[damaged.find("hello\n")] = 'j';
  enum class Source { kBytes, kFailsAtOnce, kChildKilled };
  struct Case {
    const char* what;
    const std::string* bytes;
    Source source;
    ChildInstall result;
  };
  const std::vector<Case> cases = {
      {"whole", &whole, Source::kBytes, ChildInstall::kInstalled},
      {"damaged", &damaged, Source::kBytes, ChildInstall::kRefused},
      {"unreadable", &whole, Source::kFailsAtOnce, ChildInstall::kSourceFailed},
      {"child gone", &whole, Source::kChildKilled, ChildInstall::kWriteFailed},
  };
  const std::string marker = root_ + "/" + markerPath();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(marker);
    size_t at = 0;
    int reads = 0;
    auto source = [&](char* block, size_t capacity) -> long {
      EXPECT_EQ(4096u, capacity);
      ++reads;
      if (c.source == Source::kFailsAtOnce) return -1;
      if (c.source == Source::kChildKilled) {
        // Gone before the first block; far more than the pipe's buffer follows.
        if (reads == 1) kill(childPid, SIGKILL);
        if (reads > 100) return 0;
        memset(block, 'x', capacity);
        return long(capacity);
      }
      size_t n = std::min(capacity, c.bytes->size() - at);
      memcpy(block, c.bytes->data() + at, n);
      at += n;
      return long(n);
    };
    EXPECT_EQ(c.result, installThroughChild(root_.c_str(), InstallInto::kNewSystem, source));
    EXPECT_EQ(-1, childPid);
    EXPECT_EQ(c.result == ChildInstall::kInstalled, std::filesystem::exists(marker));
  }
  EXPECT_EQ("", childrenOfThisProcess());
  // A slot already taken: no child, and the source is never read.
  InstallPipe taken = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
  ASSERT_NE(nullptr, taken);
  bool read = false;
  EXPECT_EQ(ChildInstall::kNotStarted,
            installThroughChild(root_.c_str(), InstallInto::kNewSystem, [&](char*, size_t) {
              read = true;
              return 0L;
            }));
  EXPECT_FALSE(read);
  closeChildPipe(taken);
}

TEST_F(InstallPipeTest, WithoutRootTheChildInstallsIntoTheInstallersOwnRoot) {
  std::string package = markerPackage();
  ASSERT_FALSE(package.empty());
  // The helper stands for an installer whose own root is the temporary one.
  int status = inHelper([&] {
    if (chroot(root_.c_str()) != 0 || chdir("/") != 0) return 2;
    return installWhole(nullptr, InstallInto::kOwnSystem, package) ? 0 : 1;
  });
  EXPECT_TRUE(exitedWithZero(status)) << status;
  EXPECT_EQ("hello\n", contentOf(root_ + "/" + markerPath()));
}

TEST_F(InstallPipeTest, ConsoleBytesReadAheadDoNotReachTheChild) {
  std::string package = markerPackage();
  ASSERT_FALSE(package.empty());
  int status = inHelper([&] {
    // The answer "y" typed twice: one read takes both, the question uses
    // one, and the other stays in the stdin stream's buffer.
    int keys[2];
    if (pipe(keys) != 0 || write(keys[1], "yy", 2) != 2) return 2;
    close(keys[1]);
    dup2(keys[0], 0);
    close(keys[0]);
    clearerr(stdin);
    if (getchar() != 'y') return 3;
    return installWhole(root_.c_str(), InstallInto::kNewSystem, package) ? 0 : 1;
  });
  EXPECT_TRUE(exitedWithZero(status)) << status;
  EXPECT_EQ("hello\n", contentOf(root_ + "/" + markerPath()));
}

TEST_F(InstallPipeTest, ChildKeepsNoCopyOfThePipeAboveDescriptor15) {
  // Descriptors up to 20 taken, so that both ends of the pipe lie above 15.
  std::vector<int> fillers;
  while (fillers.empty() || fillers.back() < 20) {
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
  }
  InstallPipe pipe = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
  ASSERT_NE(nullptr, pipe);
  EXPECT_GT(fileno(pipe), 15);
  pid_t pid = childPid;
  ASSERT_TRUE(waitUntilReading(pid));
  char link[64] = {};
  ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(fileno(pipe))).c_str(), link, sizeof link - 1), 0);
  std::string onPipe, fillersHeld;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == link)
      onPipe += entry.path().filename().string() + " ";
    int fd = std::stoi(entry.path().filename().string());
    if (std::find(fillers.begin(), fillers.end(), fd) != fillers.end() &&
        std::filesystem::read_symlink(entry.path(), error) == "/dev/null")
      fillersHeld += std::to_string(fd) + " ";
  }
  // Nor any other file of the installer's.
  EXPECT_EQ("", fillersHeld);
  // Only its standard input: a write end in the child would keep it from
  // ever reading the end of its input, and closing would wait for ever.
  EXPECT_EQ("0 ", onPipe);
  if (onPipe != "0 ") kill(pid, SIGKILL);
  EXPECT_TRUE(feed(pipe, markerPackage()));
  closeChildPipe(pipe);
  for (int fd : fillers) close(fd);
}

TEST_F(InstallPipeTest, ChildDoesNotRunTheInstallersInterruptHandler) {
  // A handler of the installer's own, as onAbort is: the child must not
  // carry it (it would reboot the machine from inside the child).
  struct sigaction handler = {}, previous;
  handler.sa_handler = [](int) {};
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(0, sigaction(SIGINT, &handler, &previous));
  InstallPipe pipe = openInstallPipe(root_.c_str(), InstallInto::kNewSystem);
  ASSERT_NE(nullptr, pipe);
  pid_t pid = childPid;
  ASSERT_TRUE(waitUntilReading(pid));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  unsigned long long caught = ~0ull;
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0) caught = std::stoull(line.substr(7), nullptr, 16);
  EXPECT_EQ(0ull, caught & (1ull << (SIGINT - 1))) << std::hex << caught;
  EXPECT_TRUE(exitedWith(1, closeChildPipe(pipe)));  // an empty input installs nothing
  sigaction(SIGINT, &previous, nullptr);
}
