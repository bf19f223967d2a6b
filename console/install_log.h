// The installation log: what the installer prints on its standard output
// and error, and what its tools say, kept in a memory file from start-up
// and written onto the new system as /var/log/install.log (mode 0600).
//
// Standard output and error (stdio and the C++ streams) are replaced by
// streams that write to descriptors 1 and 2 as before and append the same
// bytes, without the console's escape sequences, to the memory file. The
// installer child inherits them, so its lines are logged too. The tool
// runners give each tool a capture file of its own as its diagnostic
// output (see ToolCapture); when the tool has ended, the capture goes to
// logPath, as the tools' output always did, and into the log under a line
// naming the command. The console shows exactly what it showed without the
// log; only the diagnostics on logPath arrive when each tool has finished
// instead of while it runs. closeChildPipe finishes the capture of a stream
// tool (posix/child.h, onChildClosed).
//
// Without a log (not started, or no memory file to be had) everything
// behaves as before: the runners hand logPath to the tools themselves.
#pragma once

#include <cstddef>
#include <string>

// Where the diagnostic output of external tools goes: "/dev/tty9", or
// "/dev/null" when the console fell back to the serial port (start-up
// decides).
constexpr int kLogPathSize = 16;
extern char logPath[kLogPathSize];

// Where the log goes below the new root.
extern const char kInstallLogPath[];  // "var/log/install.log"

// Starts the log and the mirroring of standard output and error. Called
// once by start-up, after the console is settled. False when no memory file
// can be made; nothing changes then.
bool startInstallLog();

// True between startInstallLog and the end of the process.
bool installLogActive();

// Stops and resumes the mirroring into the log, for screens redrawn at
// every key (the package menu); the console is not affected.
void pauseInstallLog(bool paused);

// Pauses the log for its lifetime.
class InstallLogPause {
 public:
  InstallLogPause() { pauseInstallLog(true); }
  ~InstallLogPause() { pauseInstallLog(false); }
  InstallLogPause(const InstallLogPause&) = delete;
  InstallLogPause& operator=(const InstallLogPause&) = delete;
};

// Writes the log as it stands to <root>/var/log/install.log: the file is
// replaced, mode 0600, "var/log" made (0755) when missing, nothing followed
// through a symbolic link. False with `*error` when there is no log or a
// step fails.
bool writeInstallLog(const char* root, std::string* error);

// What start-up mirrors: the bytes of `data` without terminal control
// sequences (ESC [ ... final byte, ESC and one character), carriage returns
// and bells. `*state` carries a sequence cut between two writes; start at 0.
std::string textForLog(const char* data, size_t size, int* state);

// One tool's diagnostics on their way to logPath and the log.
class ToolCapture {
 public:
  // Makes the capture file when the log is active; otherwise fd() is -1
  // and the tool is to get logPath itself.
  ToolCapture();
  ~ToolCapture();
  ToolCapture(const ToolCapture&) = delete;
  ToolCapture& operator=(const ToolCapture&) = delete;

  // The descriptor to put on the tool's output and error, or -1. Every
  // child keeps it (posix/child.h), and no exec passes it on under its own
  // number.
  int fd() const { return fd_; }

  // After the tool has ended: copies what it wrote to logPath and appends
  // to the log a line "$ PROGRAM ARGS...", the output, and "(exit status
  // N)" or "(signal N)" unless the raw wait status is 0. `argv` ends with a
  // null. Closes the capture; a second call does nothing.
  void finish(const char* const* argv, int status);

  // For a tool whose stream stays open after its runner returns: the
  // capture is held, with the command, until finishHeld. A capture held
  // before is finished first.
  void hold(const char* const* argv);
  // Finishes the held capture with the raw wait status (-1: the tool was
  // not waited for, and no status line is added); nothing when none is held.
  static void finishHeld(int status);

 private:
  int fd_ = -1;
};
