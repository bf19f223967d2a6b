// The external tool runners: two stream runners on the one child slot
// (posix/child.h), and a runner that waits for its tool.
#include "disk/tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "console/install_log.h"
#include "posix/child.h"
#include "posix/io.h"
#include "posix/oom_score.h"

namespace {

// Program path, the arguments and the terminating null.
struct ArgumentVector {
  const char* argv[kMaxToolArgs + 2] = {};
  bool toLog = false;  // a ">null" marker was seen and left out
};

// Builds the vector; with dropMarkers, ">null" arguments are left out and
// remembered. False when there are too many arguments.
bool buildArguments(ArgumentVector& vector, const char* program,
                    std::initializer_list<const char*> args, bool dropMarkers) {
  int count = 0;
  vector.argv[count++] = program;
  for (const char* arg : args) {
    if (dropMarkers && strcmp(arg, kToLogMarker) == 0) {
      vector.toLog = true;
      continue;
    }
    if (count > kMaxToolArgs) return false;
    vector.argv[count++] = arg;
  }
  vector.argv[count] = nullptr;
  return true;
}

// Opens path with flags and puts it on descriptor target.
void openOnto(const char* path, int flags, int target) {
  int fd = open(path, flags);
  if (fd >= 0 && fd != target) {
    dup2(fd, target);
    close(fd);
  }
}

// The capture of the tool being started (console/install_log.h), or -1: then
// its diagnostics go to logPath directly.
int toolOutputFd = -1;

// Puts the tool's diagnostic output on descriptor target.
void diagnosticsOnto(int target) {
  if (toolOutputFd >= 0)
    dup2(toolOutputFd, target);
  else
    openOnto(logPath, O_WRONLY, target);
}

// In the child: execute, and on failure end at once, without exit handlers
// or the flushing of stdio buffers that belong to the installer.
[[noreturn]] void execOrDie(const ArgumentVector& vector) {
  // An ignored signal stays ignored across exec. The installer ignores
  // SIGPIPE (and SIGALRM once its dots have stopped); the tools, and the
  // pipelines of the new system's post-install script, expect the default:
  // a writer whose reader has gone ends there.
  signal(SIGPIPE, SIG_DFL);
  signal(SIGALRM, SIG_DFL);
  // A flow that keeps the out-of-memory killer away from itself must not
  // pass that on: a tool is what the kernel may end.
  setOomScoreAdjustment(kOomDefault);
  execv(vector.argv[0], const_cast<char* const*>(vector.argv));
  _exit(127);
}

// Both stream runners: the child's remaining standard descriptors arranged
// by setUp, then the program.
FILE* startStreamTool(const ArgumentVector& vector, ChildPipe direction, void (*setUp)(bool toLog)) {
  // Held until closeChildPipe has waited for the tool.
  ToolCapture capture;
  toolOutputFd = capture.fd();
  FILE* stream = openChildStream(direction, [&vector, setUp] {
    setUp(vector.toLog);
    execOrDie(vector);
  });
  if (stream != nullptr) capture.hold(vector.argv);
  return stream;
}

void setUpReader(bool) {
  openOnto("/dev/null", O_RDONLY, 0);
  diagnosticsOnto(2);
}

void setUpWriter(bool toLog) {
  if (!toLog) return;
  diagnosticsOnto(1);
  dup2(1, 2);
}

}  // namespace

FILE* runToolReading(const char* program, std::initializer_list<const char*> args) {
  ArgumentVector vector;
  if (!buildArguments(vector, program, args, false)) return nullptr;
  return startStreamTool(vector, ChildPipe::kFromOutput, setUpReader);
}

FILE* runToolWriting(const char* program, std::initializer_list<const char*> args) {
  ArgumentVector vector;
  if (!buildArguments(vector, program, args, true)) return nullptr;
  return startStreamTool(vector, ChildPipe::kToInput, setUpWriter);
}

int runTool(const char* root, const char* program, std::initializer_list<const char*> args) {
  ArgumentVector vector;
  if (!buildArguments(vector, program, args, false)) return -1;
  ToolCapture capture;
  toolOutputFd = capture.fd();
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The lowest free descriptors are taken in turn: 0, 1, then 2 as a copy.
    // The capture lies above the closed ones.
    closeDescriptorsFrom(0);
    open("/dev/null", O_RDONLY);
    if (toolOutputFd >= 0)
      dup2(toolOutputFd, 1);
    else
      open(logPath, O_WRONLY);
    dup(1);
    if (root != nullptr && chroot(root) != 0) _exit(127);
    execOrDie(vector);
  }
  int status = waitForChild(pid);
  capture.finish(vector.argv, status);
  return status;
}
