// The installer child: a forked process that installs one package file read
// from its standard input, fed through an InstallPipe. The child holds the
// one child slot of posix/child.h, and closeChildPipe ends it.
#pragma once

#include <cstdio>

#include "posix/child.h"

// The writing end of the pipe into an installer child (mode "w").
using InstallPipe = FILE*;

// openInstallPipe's initFlag, named at the call sites: the child installs
// into a new system below a root, or into the installer's own running system.
constexpr bool kIntoNewSystem = false;
constexpr bool kIntoOwnSystem = true;

// Starts an installer child below `root` (the installer's own root when
// null) and returns the stream into its standard input; null when the slot
// is taken or the pipe, fork or stream fails. The child exits with 0 when
// it installed the package and 1 when the package library refused it (the
// library has printed why), or kRefusedUnderTrustStatus (below). It keeps
// only its standard descriptors (posix/child.h).
InstallPipe openInstallPipe(const char* root, bool initFlag);
// The exit status of an installer child whose package was refused while
// the installation system trusts signing keys: under trusted keys a system
// without a package it was asked for is not installed, and the flow ends.
constexpr int kRefusedUnderTrustStatus = 3;
// True when `status` (from closeChildPipe) is that of such a child.
bool refusedUnderTrust(int status);
// What the installer child runs: the trusted keys of the installation
// system (vrp::kTrustedKeysDir, read before the root changes), chroot,
// chdir "/", Repo::init,
// Repo::installFrom(std::cin, 1, {}), with std::cin reading descriptor 0
// directly (not through the stdin stream's inherited buffer). Returns the
// library's result: 0 installed, -1 refused.
int runPackageInstaller(const char* root, bool initFlag);
