// The tool runners with real child processes: shell scripts in a temporary
// directory, and a static helper program run inside a temporary root.
#include "disk/tool_runner.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "disk/disk_test_support.h"
#include "posix/child.h"

namespace {

std::string readAll(FILE* stream) {
  std::string text;
  for (int c; (c = fgetc(stream)) != EOF;) text += char(c);
  return text;
}

// Prints argument 0 and every argument on a line of its own.
constexpr char kEchoArgs[] = "for a in \"$0\" \"$@\"; do echo \"[$a]\"; done";

class ToolRunnerTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_.fits()); }
  void TearDown() override { EXPECT_EQ(-1, childPid); }

  TempDir dir_;
  LogInto log_{dir_};
};

TEST_F(ToolRunnerTest, ReadingRunnerPassesArgumentsAndReadsOutput) {
  std::string tool = dir_.script("tool", kEchoArgs);
  FILE* out = runToolReading(tool.c_str(), {"-g", "two words", ""});
  ASSERT_NE(nullptr, out);
  EXPECT_NE(-1, childPid);
  EXPECT_EQ("[" + tool + "]\n[-g]\n[two words]\n[]\n", readAll(out));
  EXPECT_EQ(0, closeChildPipe(out));
}

TEST_F(ToolRunnerTest, ReadingRunnerInputIsDevNullAndDiagnosticsGoToLog) {
  std::string tool = dir_.script("tool", "readlink /proc/$$/fd/0; echo oops >&2");
  FILE* out = runToolReading(tool.c_str(), {});
  ASSERT_NE(nullptr, out);
  EXPECT_EQ("/dev/null\n", readAll(out));
  closeChildPipe(out);
  EXPECT_EQ("oops\n", log_.contents());
}

TEST_F(ToolRunnerTest, WritingRunnerLeavesOutMarkersAndSendsOutputToLog) {
  std::string tool =
      dir_.script("tool", "for a in \"$@\"; do echo \"$a\"; done; cat; echo oops >&2");
  struct Case {
    std::initializer_list<const char*> args;
    const char* expected;
  } cases[] = {
      {{">null", "-q", "-uC", "/dev/sda"}, "-q\n-uC\n/dev/sda\n"},
      {{"-q", ">null", "-uC", "/dev/sda"}, "-q\n-uC\n/dev/sda\n"},
      {{"-q", "-uC", "/dev/sda", ">null"}, "-q\n-uC\n/dev/sda\n"},
      {{">null", "-q", ">null"}, "-q\n"},
      {{">null"}, ""},
  };
  for (const Case& c : cases) {
    FILE* log = fopen(logPath, "w");  // empty the log
    fclose(log);
    FILE* in = runToolWriting(tool.c_str(), c.args);
    ASSERT_NE(nullptr, in);
    fputs("0,100,83,*\n", in);
    EXPECT_EQ(0, closeChildPipe(in));
    EXPECT_EQ(std::string(c.expected) + "0,100,83,*\noops\n", log_.contents()) << c.expected;
  }
}

TEST_F(ToolRunnerTest, WritingRunnerWithoutMarkerWritesToTheConsole) {
  std::string tool = dir_.script("tool", "cat; echo \"$@\"");
  testing::internal::CaptureStdout();
  FILE* in = runToolWriting(tool.c_str(), {"a", "b"});
  ASSERT_NE(nullptr, in);
  fputs("line\n", in);
  EXPECT_EQ(0, closeChildPipe(in));
  EXPECT_EQ("line\na b\n", testing::internal::GetCapturedStdout());
  EXPECT_EQ("", log_.contents());
}

TEST_F(ToolRunnerTest, RunToolWaitsAndReturnsTheRawStatus) {
  std::string tool = dir_.script("tool", "readlink /proc/$$/fd/0; echo oops >&2; exit 3");
  int status = runTool(nullptr, tool.c_str(), {});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_EQ("/dev/null\noops\n", log_.contents());
  EXPECT_EQ(0, runTool(nullptr, dir_.script("ok", "true").c_str(), {}));
}

TEST_F(ToolRunnerTest, MissingProgramEndsTheChildWith127) {
  int status = runTool(nullptr, (dir_ / "missing").c_str(), {"x"});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(127, WEXITSTATUS(status));

  // The stream runners start the child; only its status tells.
  FILE* out = runToolReading((dir_ / "missing").c_str(), {});
  ASSERT_NE(nullptr, out);
  EXPECT_EQ("", readAll(out));
  status = closeChildPipe(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(127, WEXITSTATUS(status));

  FILE* in = runToolWriting((dir_ / "missing").c_str(), {">null"});
  ASSERT_NE(nullptr, in);
  status = closeChildPipe(in);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(127, WEXITSTATUS(status));

  // Nothing of the failed children's stdio reached the log.
  EXPECT_EQ("", log_.contents());
}

TEST_F(ToolRunnerTest, ChildrenDoNotInheritTheInstallersDescriptors) {
  // Eighteen files of the installer open, so that the pipe ends lie above
  // them (above 15); the next two free numbers are the pipe's.
  std::vector<int> open18;
  for (int i = 0; i < 18; ++i) open18.push_back(open("/dev/null", O_RDONLY));
  int pipeEnds[2] = {dup(0), dup(0)};
  ASSERT_GT(pipeEnds[0], 15);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
  std::string numbers = std::to_string(pipeEnds[0]) + " " + std::to_string(pipeEnds[1]);
  for (int fd : open18) numbers += " " + std::to_string(fd);
  setenv("INSTALLER_FDS", numbers.c_str(), 1);
  // Which of those the tool holds: a shell without a script file of its
  // own. It does not read its input: a writing runner's child that kept the
  // write end would otherwise never end.
  const char* tool = "/bin/sh";
  const char* check = "for f in $INSTALLER_FDS; do [ -e /proc/$$/fd/$f ] && echo \"fd $f\"; done; true";

  FILE* out = runToolReading(tool, {"-c", check});
  ASSERT_NE(nullptr, out);
  EXPECT_EQ("", readAll(out));
  closeChildPipe(out);

  FILE* in = runToolWriting(tool, {">null", "-c", check});
  ASSERT_NE(nullptr, in);
  EXPECT_EQ(pipeEnds[1], fileno(in));
  closeChildPipe(in);
  EXPECT_EQ("", log_.contents());

  runTool(nullptr, tool, {"-c", check});
  EXPECT_EQ("", log_.contents());
  unsetenv("INSTALLER_FDS");
  for (int fd : open18) close(fd);
}

TEST_F(ToolRunnerTest, ToolsStartWithTheDefaultPipeAndAlarmSignals) {
  // As in the installer, whose dots leave SIGALRM ignored.
  struct sigaction ignore = {}, oldPipe, oldAlarm;
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(0, sigaction(SIGPIPE, &ignore, &oldPipe));
  ASSERT_EQ(0, sigaction(SIGALRM, &ignore, &oldAlarm));
  // The shell's mask of ignored signals, in hexadecimal.
  std::string tool = dir_.script("tool", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status");
  std::string masks[3];
  FILE* out = runToolReading(tool.c_str(), {});
  ASSERT_NE(nullptr, out);
  masks[0] = readAll(out);
  closeChildPipe(out);
  FILE* in = runToolWriting(tool.c_str(), {">null"});
  ASSERT_NE(nullptr, in);
  closeChildPipe(in);
  masks[1] = log_.contents();
  runTool(nullptr, tool.c_str(), {});  // writes over the log from its start
  masks[2] = log_.contents();
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGALRM, &oldAlarm, nullptr);

  unsigned long long both = (1ull << (SIGPIPE - 1)) | (1ull << (SIGALRM - 1));
  for (const std::string& mask : masks) {
    ASSERT_FALSE(mask.empty());
    EXPECT_EQ(0ull, std::stoull(mask, nullptr, 16) & both) << mask;
  }
}

TEST_F(ToolRunnerTest, StreamRunnersRefuseWhileTheChildSlotIsTaken) {
  std::string tool = dir_.script("tool", "touch $D/ran");
  childPid = getpid();  // as while an installer pipe is open
  EXPECT_EQ(nullptr, runToolReading(tool.c_str(), {}));
  EXPECT_EQ(nullptr, runToolWriting(tool.c_str(), {">null"}));
  EXPECT_EQ(getpid(), childPid);
  childPid = -1;
  EXPECT_NE(0, access((dir_ / "ran").c_str(), F_OK)) << "a child was started";

  // runTool does not use the slot.
  childPid = getpid();
  EXPECT_EQ(0, runTool(nullptr, tool.c_str(), {}));
  childPid = -1;
  EXPECT_EQ(0, access((dir_ / "ran").c_str(), F_OK));
}

TEST_F(ToolRunnerTest, AtMostFourteenArguments) {
  std::string tool = dir_.script("tool", "echo $#");
  FILE* out = runToolReading(
      tool.c_str(), {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14"});
  ASSERT_NE(nullptr, out);
  EXPECT_EQ("14\n", readAll(out));
  closeChildPipe(out);

  // Markers do not count.
  FILE* in = runToolWriting(tool.c_str(), {">null", "1", "2", "3", "4", "5", "6", "7", "8", "9",
                                           "10", "11", "12", "13", "14", ">null"});
  ASSERT_NE(nullptr, in);
  closeChildPipe(in);
  EXPECT_EQ("14\n", log_.contents());

  EXPECT_EQ(nullptr, runToolReading(tool.c_str(), {"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                   "10", "11", "12", "13", "14", "15"}));
  EXPECT_EQ(nullptr, runToolWriting(tool.c_str(), {"1", "2", "3", "4", "5", "6", "7", "8", "9",
                                                   "10", "11", "12", "13", "14", "15"}));
  EXPECT_EQ(-1, runTool(nullptr, tool.c_str(),
                        {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14",
                         "15"}));
}

TEST_F(ToolRunnerTest, RunToolWithRootRunsTheProgramInsideIt) {
  TempDir root;
  std::string helper = readFile(DISK_TEST_HELPER);
  ASSERT_FALSE(helper.empty());
  root.write("bin/helper", helper, 0755);
  char before[256];
  ASSERT_NE(nullptr, getcwd(before, sizeof before));

  EXPECT_EQ(0, runTool(root.path().c_str(), "/bin/helper", {"-c", "/etc/rc.d/rc.postinstall"}));
  EXPECT_EQ("/bin/helper -c /etc/rc.d/rc.postinstall\n", readFile(root / "helper.log"));
  // logPath was opened before the change of root.
  EXPECT_EQ("helper ran\n", log_.contents());
  char after[256];
  ASSERT_NE(nullptr, getcwd(after, sizeof after));
  EXPECT_STREQ(before, after);

  // A program that exists only outside the root is not found inside it.
  int status = runTool(root.path().c_str(), dir_.script("tool", "true").c_str(), {});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(127, WEXITSTATUS(status));
  // Nor is a root that does not exist.
  status = runTool((dir_ / "no-root").c_str(), "/bin/helper", {});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(127, WEXITSTATUS(status));
}

}  // namespace
