// The retrying transfers on pipes, files and devices that misbehave.
#include "posix/io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A writer child that sends `text` in pieces of `piece` bytes with a pause
// between them; returns the reading end.
int slowWriter(const std::string& text, size_t piece, pid_t* pid) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  fflush(stdout);
  *pid = fork();
  if (*pid == 0) {
    close(fds[0]);
    for (size_t at = 0; at < text.size(); at += piece) {
      usleep(20000);
      if (!writeAll(fds[1], text.data() + at, std::min(piece, text.size() - at))) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  return fds[0];
}

void onAlarm(int) {}

// A timer every 5 ms whose handler does not restart calls: it interrupts
// the reads and waits of the test until stopped.
class InterruptingTimer {
 public:
  InterruptingTimer() {
    struct sigaction action = {};
    action.sa_handler = onAlarm;
    sigemptyset(&action.sa_mask);
    EXPECT_EQ(0, sigaction(SIGALRM, &action, &old_));
    itimerval every = {{0, 5000}, {0, 5000}};
    EXPECT_EQ(0, setitimer(ITIMER_REAL, &every, nullptr));
  }
  ~InterruptingTimer() { stop(); }
  void stop() {
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old_, nullptr);
  }

 private:
  struct sigaction old_ = {};
};

TEST(PosixIo, ReadFullGathersShortReadsAndInterruptions) {
  InterruptingTimer timer;

  const std::string text = "0123456789abcdefghij";
  pid_t pid = -1;
  int fd = slowWriter(text, 3, &pid);
  ASSERT_GE(fd, 0);
  char buffer[64] = {};
  ssize_t got = readFull(fd, buffer, 15);
  ssize_t rest = readFull(fd, buffer + 15, sizeof buffer - 15);  // the end comes first
  timer.stop();
  close(fd);

  EXPECT_EQ(15, got);
  EXPECT_EQ(5, rest);
  EXPECT_EQ(text, std::string(buffer, size_t(got + rest)));
  EXPECT_EQ(0, waitForChild(pid));
}

TEST(PosixIo, TransfersAtAnOffsetAndTheirFailures) {
  char path[] = "/tmp/posix-io-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  ASSERT_TRUE(writeAllAt(fd, "world", 5, 6));
  ASSERT_TRUE(writeAllAt(fd, "hello ", 6, 0));
  char buffer[16] = {};
  EXPECT_EQ(5, readFullAt(fd, buffer, sizeof buffer, 6));  // short only at the end
  EXPECT_EQ("world", std::string(buffer, 5));
  EXPECT_EQ(0, readFullAt(fd, buffer, sizeof buffer, 100));
  close(fd);

  int full = open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_FALSE(writeAll(full, "x", 1));
  EXPECT_EQ("/dev/full: No space left on device", systemError("/dev/full"));
  close(full);

  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  close(fds[0]);
  EXPECT_FALSE(writeAll(fds[1], "x", 1));
  EXPECT_EQ(EPIPE, errno);
  close(fds[1]);
  EXPECT_EQ(-1, readFull(fds[1], buffer, 1));
  EXPECT_EQ(EBADF, errno);
  EXPECT_EQ(-1, waitForChild(getpid()));  // not a child
}

// The waits and single reads that the console, the network client and the
// flows use go on through the timer's interruptions, as the reads above do.
TEST(PosixIo, ByteReadsSelectsAndSleepsGoOnThroughInterruptions) {
  InterruptingTimer timer;

  pid_t pid = -1;
  int fd = slowWriter("abc", 1, &pid);
  ASSERT_GE(fd, 0);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval timeout = {5, 0};
  int ready = selectReadable(fd + 1, &readable, &timeout);
  bool fdReady = FD_ISSET(fd, &readable);
  FILE* stream = fdopen(fd, "r");
  ASSERT_NE(nullptr, stream);
  setvbuf(stream, nullptr, _IONBF, 0);
  std::string bytes;
  for (int c; (c = readByte(stream)) != EOF;) bytes += char(c);
  timer.stop();
  fclose(stream);
  EXPECT_EQ(1, ready);
  EXPECT_TRUE(fdReady);
  EXPECT_EQ("abc", bytes);
  EXPECT_EQ(0, waitForChild(pid));

  // The sleep asks again for what is left after each interruption.
  static std::vector<long> asked;
  asked.clear();
  sleepSeconds(3, [](const timespec* request, timespec* remaining) {
    asked.push_back(long(request->tv_sec));
    if (asked.size() == 3) return 0;
    remaining->tv_sec = request->tv_sec - 1;
    remaining->tv_nsec = 0;
    errno = EINTR;
    return -1;
  });
  EXPECT_EQ((std::vector<long>{3, 2, 1}), asked);
}

TEST(PosixIo, SmallFilesAsText) {
  char path[] = "/tmp/posix-text-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(writeAll(fd, "MemTotal: 1 kB\n", 15));
  close(fd);
  char text[64];
  EXPECT_EQ(15u, readTextFile(path, text, sizeof text));
  EXPECT_STREQ("MemTotal: 1 kB\n", text);
  char small[4];
  EXPECT_EQ(3u, readTextFile(path, small, sizeof small));
  EXPECT_STREQ("Mem", small);
  unlink(path);
  memset(text, '#', sizeof text);
  EXPECT_EQ(0u, readTextFile(path, text, sizeof text));
  EXPECT_STREQ("", text);
}

}  // namespace
