// The installer child: a forked process that installs one package file read
// from its standard input, fed through an InstallPipe. The same one-child
// slot and closing operation serve the external tool runners.
#pragma once

#include <cstdio>
#include <sys/types.h>

// The writing end of the pipe into an installer child (mode "w").
using InstallPipe = FILE*;

// -1 when no child stream is open, else the process id of the child whose
// stream is open. At most one such child exists at a time.
extern pid_t childPid;

// Starts an installer child below `root` (the installer's own root when
// null) and returns the stream into its standard input; null when the slot
// is taken or the pipe, fork or stream fails. The child exits with 0 when
// it installed the package and 1 when the package library refused it (the
// library has printed why).
InstallPipe openInstallPipe(const char* root, bool initFlag);
// Frees childPid, closes the stream, waits for that child and returns its
// raw wait status; -1 when no child was recorded (the stream is then left
// alone), when closing fails, or when the wait fails other than by EINTR.
int closeChildPipe(FILE* stream);
// What the installer child runs: chroot, chdir "/", Repo::init,
// Repo::installFrom(std::cin, 1, {}), with std::cin reading descriptor 0
// directly (not through the stdin stream's inherited buffer). Returns the
// library's result: 0 installed, -1 refused.
int runPackageInstaller(const char* root, bool initFlag);
