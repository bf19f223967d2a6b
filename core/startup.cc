// Start-up, mode selection, shutdown and the abort handler.
#include "core/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "console/console_input.h"
#include "console/install_log.h"
#include "console/terminal.h"
#include "disk/target_disk.h"
#include "posix/io.h"
#include "sources/flow_common.h"
#include "sources/flows.h"

namespace {

constexpr int kTypeBufferSize = 80;

// The child that the supervising parent waits for.
volatile pid_t supervisedChild = -1;

void writeText(const char* text) { writeAll(1, text, strlen(text)); }

void installHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  sigaction(signal, &action, nullptr);
}

// The restart; should the call fail, process 1 stays (its end would be a
// kernel panic) and any other process returns.
void rebootOrStay() {
  reboot(RB_AUTOBOOT);
  while (getpid() == 1) pause();
}

// Ctrl-Alt-Delete reaches process 1, the supervisor, as SIGINT; the abort
// handler lives in the child, so the supervisor passes the signal on.
void forwardInterrupt(int) {
  if (supervisedChild > 0) kill(supervisedChild, SIGINT);
}

// No virtual terminal: the console is the first serial port and the tools'
// diagnostics are thrown away.
void checkConsole() {
  int fd = open("/dev/tty0", O_WRONLY | O_NOCTTY);
  if (fd >= 0) {
    close(fd);
    return;
  }
  snprintf(logPath, sizeof logPath, "%s", "/dev/null");
  FILE* ignored = freopen("/dev/ttyS0", "r", stdin);
  ignored = freopen("/dev/ttyS0", "w", stdout);
  ignored = freopen("/dev/ttyS0", "w", stderr);
  (void)ignored;
}

// Process 1 must never end: when init exits, the kernel panics. So under a
// name with "init" in it the installer runs in a child, and process 1 only
// waits for it. The child ends the run itself with a reboot; when it ends
// any other way (killed by a signal or the out-of-memory killer, crashed,
// or out of main without rebooting), or the wait fails, process 1 takes the
// road of the abort: a fatal line, the unmounts, the wait for ENTER and the
// reboot. Process 1 never returns; a supervisor that is not process 1 (a
// test) returns the child's status word when it cannot reboot.
int superviseChild(pid_t child) {
  supervisedChild = child;
  installHandler(SIGINT, forwardInterrupt, SA_RESTART);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
  int status = waitForChild(child);
  int waitError = errno;
  // From here on an interrupt has no child to reach, and a reused process
  // id must not get it.
  supervisedChild = -1;
  checkConsole();
  char line[120];
  if (status == -1) {
    snprintf(line, sizeof line, "\nFATAL ERROR: lost the installation (%s)\n", strerror(waitError));
  } else if (WIFSIGNALED(status)) {
    snprintf(line, sizeof line, "\nFATAL ERROR: installation ended by signal %d (%s)\n",
             WTERMSIG(status), strsignal(WTERMSIG(status)));
  } else {
    snprintf(line, sizeof line, "\nFATAL ERROR: installation ended without rebooting (status %d)\n",
             WEXITSTATUS(status));
  }
  writeText(line);
  writeText("Press ENTER to reboot\n");
  umount("/mnt/boot");
  umount("/mnt");
  umount("/floppy");
  waitKeyOnDescriptor('\n');
  rebootOrStay();
  return status;
}

void installSignalDispositions() {
  installHandler(SIGINT, onAbort, 0);
  installHandler(SIGPIPE, SIG_IGN, 0);
  installHandler(SIGCHLD, SIG_DFL, SA_RESTART);
}

void readTypeFile(char (&type)[kTypeBufferSize]) {
  FILE* file = fopen("/TYPE", "r");
  if (file == nullptr) return;
  if (fgets(type, sizeof type, file) == nullptr) type[0] = '\0';
  fclose(file);
  type[strcspn(type, "\n")] = '\0';
}

bool hasArgument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], wanted) == 0) return true;
  return false;
}

}  // namespace

void waitForEnter(Terminal* terminal) { terminal->waitKey('\n'); }

bool runFlow(bool (*flow)(TargetDisk&), TargetDisk& disk) {
  // What the flow owns (its selector, lists, the menu's terminal) is released
  // on the way out, as on any other failure.
  try {
    return flow(disk);
  } catch (const std::bad_alloc&) {
    puts("\nFATAL ERROR: not enough memory");
  } catch (...) {
    puts("\nFATAL ERROR: internal error");
  }
  return false;
}

void runInstallation(TargetDisk& disk, int argc, char** argv) {
  mount("proc", "/proc", "proc", 0, nullptr);
  bool hddMode = hasArgument(argc, argv, "-hdd-install");
  char type[kTypeBufferSize] = {};
  readTypeFile(type);

  bool waitAfterwards;
  if (hddMode) {
    waitAfterwards = !runFlow(hddInstall, disk);
  } else if (strcmp(type, "cdrom") == 0) {
    runFlow(cdInstall, disk);
    waitAfterwards = true;
  } else if (strcmp(type, "net") == 0) {
    waitAfterwards = !runFlow(netInstall, disk);
  } else {
    puts("FATAL ERROR: internal error");
    waitAfterwards = true;
  }

  createMarker("/mnt/SHOW_LICENSE");
  umount("/floppy");
  // A flow that stopped after the disk preparation of the two-partition
  // layout leaves partition 1 on "/mnt/boot", which keeps "/mnt" busy; the
  // reboot that follows does not sync, so both are unmounted here.
  umount("/mnt/boot");
  umount("/mnt");
  installFinished = 1;
  if (waitAfterwards) {
    puts("Press ENTER to reboot");
    fflush(stdout);
    waitForEnter(mainTerminal);
  }
}

// Runs while the interrupted code may be inside stdio or a library call, so
// it uses only async-signal-safe calls: write, read, umount, tcsetattr,
// sigaction, alarm and reboot.
void onAbort(int) {
  if (installFinished) return;
  // A running progress line would keep adding dots during the wait.
  installHandler(SIGALRM, SIG_IGN, SA_RESTART);
  alarm(0);
  writeText("\n\nInstallation aborted\nPress ENTER to reboot\n");
  umount("/mnt/boot");
  umount("/mnt");
  umount("/floppy");
  waitKeyOnDescriptor('\n');
  restoreOnDescriptor(mainTerminal);
  rebootOrStay();
}

int installerMain(int argc, char** argv) {
  // SIGINT stays blocked from before the fork until onAbort is installed:
  // an interrupt that reached the child earlier would end it.
  sigset_t interrupt, previous;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigprocmask(SIG_BLOCK, &interrupt, &previous);
  if (argc > 0 && strstr(argv[0], "init") != nullptr) {
    if (getpid() == 1) {
      // Without this the kernel reboots at once on Ctrl-Alt-Delete; with it
      // the keys arrive as SIGINT, which ends in the orderly abort.
      reboot(RB_DISABLE_CAD);
    }
    pid_t child = fork();
    if (child > 0) return superviseChild(child);
    // The child, or the process itself when the fork failed, goes on.
  }
  checkConsole();
  // From here on what the installer and its tools say is also kept for the
  // new system's /var/log/install.log; without memory for it, nothing is.
  startInstallLog();
  mainTerminal = new Terminal;
  installSignalDispositions();
  sigprocmask(SIG_SETMASK, &previous, nullptr);

  TargetDisk disk;
  runInstallation(disk, argc, argv);
  mainTerminal->restore();
  printf("\nRebooting...\n");
  fflush(stdout);
  rebootOrStay();
  return 0;
}
