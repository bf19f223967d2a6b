// The installation log: what reaches it, what the console still gets, and
// the file on the new root.
#include "console/install_log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "libinstall/test_support.h"

namespace {

TEST(InstallLogTest, ControlSequencesLeaveTheTextForTheLog) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain lines", {"Loading drivers\n"}, "Loading drivers\n"},
      {"screen and colours", {"\033[H\033[2JWelcome\033[7m!\033[m\n"}, "Welcome!\n"},
      {"a sequence cut between writes", {"a\033[", "?25", "lb\n"}, "ab\n"},
      {"escape and one character", {"x\033cy\n"}, "xy\n"},
      {"carriage returns and bells", {"line\r\n\a"}, "line\n"},
      {"backspaces step back within the line", {"1/3\b\b\b2/3\b\b\b3/3 done\n\b"}, "3/3 done\n"},
  };
  for (const Case& c : cases) {
    int state = 0;
    std::string text;
    for (const std::string& write : c.writes) text += textForLog(write.data(), write.size(), &state);
    EXPECT_EQ(c.text, text) << c.what;
  }
}

// A child process plays the installer: it starts the log, prints through
// every kind of stream, forks a child that prints (the installer child),
// runs a tool with a capture, pauses for a menu and writes the log below a
// root whose log name is a link out of it. The console is a pseudo
// terminal, so the streams buffer as on the real console.
TEST(InstallLogTest, EverythingPrintedAndEveryToolGoesIntoTheLogOnTheNewRoot) {
  char top[] = "/tmp/ilXXXXXX";  // short: logPath holds 16 characters
  ASSERT_NE(nullptr, mkdtemp(top));
  const std::string dir = top, root = dir + "/r", outside = dir + "/outside";
  ASSERT_EQ(0, mkdir(root.c_str(), 0755));
  ASSERT_EQ(0, mkdir((root + "/var").c_str(), 0755));
  ASSERT_EQ(0, mkdir((root + "/var/log").c_str(), 0755));
  vrptest::writeFile(outside, "keep");
  ASSERT_EQ(0, symlink(outside.c_str(), (root + "/var/log/install.log").c_str()));
  vrptest::writeFile(dir + "/d", "");
  int master = -1, slave = -1;
  ASSERT_EQ(0, openpty(&master, &slave, nullptr, nullptr, nullptr));
  struct termios raw;
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const char* const tool[] = {"/bin/sh", "-c", "echo said; echo complained >&2; printf '1/2\\b\\b\\b2/2'; exit 3",
                              nullptr};
  pid_t pid = fork();
  ASSERT_LE(0, pid);
  if (pid == 0) {
    dup2(slave, 1);
    dup2(slave, 2);
    snprintf(logPath, sizeof logPath, "%s/d", top);
    if (!startInstallLog()) _exit(2);
    printf("\033[H\033[2JLoading drivers\n");
    std::cout << "from cout" << std::endl;
    errno = ENOENT;
    perror("/proc");
    fflush(stdout);
    if (fork() == 0) {
      printf("Installed demo-1.0\n");
      exit(0);
    }
    wait(nullptr);
    pauseInstallLog(true);
    printf("menu screen\n");
    pauseInstallLog(false);
    printf("Formatting disk...");
    fflush(stdout);
    ToolCapture capture;
    if (capture.fd() < 0) _exit(3);
    pid_t toolPid = fork();
    if (toolPid == 0) {
      dup2(capture.fd(), 1);
      dup2(capture.fd(), 2);
      execv(tool[0], const_cast<char* const*>(tool));
      _exit(127);
    }
    int status = 0;
    waitpid(toolPid, &status, 0);
    capture.finish(tool, status);
    puts("");
    std::string error;
    bool written = writeInstallLog((std::string(top) + "/r").c_str(), &error);
    if (!written) printf("%s\n", error.c_str());
    exit(written ? 0 : 1);
  }
  close(slave);
  std::string console;
  char buffer[4096];
  ssize_t got;
  while ((got = read(master, buffer, sizeof buffer)) > 0) console.append(buffer, size_t(got));
  close(master);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << console;

  // The console got exactly what it always got; the tool's words went to
  // logPath, not to the console.
  EXPECT_EQ(
      "\033[H\033[2JLoading drivers\nfrom cout\n/proc: No such file or directory\nInstalled demo-1.0\n"
      "menu screen\nFormatting disk...\n",
      console);
  EXPECT_EQ("said\ncomplained\n1/2\b\b\b2/2", vrptest::readFile(dir + "/d"));
  const std::string log = root + "/var/log/install.log";
  EXPECT_EQ(
      "Loading drivers\nfrom cout\n/proc: No such file or directory\nInstalled demo-1.0\n"
      "Formatting disk...\n$ /bin/sh -c echo said; echo complained >&2; printf '1/2\\b\\b\\b2/2'; exit 3\n"
      "said\ncomplained\n2/2\n(exit status 3)\n\n",
      vrptest::readFile(log));
  struct stat st;
  ASSERT_EQ(0, lstat(log.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  EXPECT_EQ("keep", vrptest::readFile(outside));
  vrp::removeTree(AT_FDCWD, dir);
}

TEST(InstallLogTest, WithoutALogNothingIsCapturedOrWritten) {
  ToolCapture capture;
  EXPECT_EQ(-1, capture.fd());
  std::string error;
  EXPECT_FALSE(writeInstallLog("/nonexistent", &error));
  EXPECT_EQ("no installation log was kept", error);
}

}  // namespace
