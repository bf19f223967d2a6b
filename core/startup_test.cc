// Mode selection's guard around a flow: a throw from the standard library
// becomes a fatal message and a failed flow instead of the end of process 1.
#include "core/startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "console/terminal.h"
#include "disk/target_disk.h"

namespace {

bool succeeds(TargetDisk&) { return true; }
bool fails(TargetDisk&) { return false; }
bool runsOutOfMemory(TargetDisk&) { throw std::bad_alloc(); }
bool readsPastTheEnd(TargetDisk&) {
  std::string text = "cdrom";
  return text.at(text.size() + 1) == 'x';  // std::out_of_range
}

TEST(RunFlow, ResultOrFatalMessage) {
  const struct {
    const char* name;
    bool (*flow)(TargetDisk&);
    bool result;
    std::string output;
  } cases[] = {
      {"success", succeeds, true, ""},
      {"failure", fails, false, ""},
      {"memory exhausted", runsOutOfMemory, false, "\nFATAL ERROR: not enough memory\n"},
      {"other library error", readsPastTheEnd, false, "\nFATAL ERROR: internal error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TargetDisk disk;
    fflush(stdout);
    testing::internal::CaptureStdout();
    bool result = runFlow(c.flow, disk);
    fflush(stdout);
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.output, testing::internal::GetCapturedStdout());
  }
}

// Whether a mount point is listed in this process's mount table.
bool isMounted(const std::string& point) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line))
    if (line.find(" " + point + " ") != std::string::npos) return true;
  return false;
}

// Mode selection after a flow that stopped with the target of the
// two-partition layout mounted: in a mount namespace of its own, tmpfs
// stands for the root on "/mnt" and partition 1 on "/mnt/boot"; "/TYPE"
// names no mode (an empty file over it, if the host has one), so no flow
// runs and the fatal line and the wait (input at its end) follow.
TEST(RunInstallation, UnmountsTheTargetAndItsBootPartition) {
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto step = [](bool ok, int code) {
      if (!ok) _exit(code);
    };
    step(unshare(CLONE_NEWNS) == 0, 10);
    step(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, 11);
    if (access("/TYPE", F_OK) == 0) step(mount("/dev/null", "/TYPE", nullptr, MS_BIND, nullptr) == 0, 12);
    mkdir("/mnt", 0755);
    step(mount("target", "/mnt", "tmpfs", 0, nullptr) == 0, 13);
    step(mkdir("/mnt/boot", 0755) == 0, 14);
    step(mount("boot", "/mnt/boot", "tmpfs", 0, nullptr) == 0, 15);
    int input = open("/dev/null", O_RDONLY);
    step(input >= 0 && dup2(input, 0) == 0, 16);
    int output = open("/dev/null", O_WRONLY);
    step(output >= 0 && dup2(output, 1) == 1, 17);
    mainTerminal = new Terminal;
    TargetDisk disk;
    char name[] = "installer";
    char* argv[] = {name, nullptr};
    runInstallation(disk, 1, argv);
    _exit(isMounted("/mnt/boot") ? 1 : isMounted("/mnt") ? 2 : 0);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // 1: "/mnt/boot" still mounted, 2: "/mnt" still mounted.
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
