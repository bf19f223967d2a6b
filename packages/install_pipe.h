// The installer child: a forked process that installs one package file read
// from its standard input, fed through an InstallPipe. The child holds the
// one child slot of posix/child.h, and closeChildPipe ends it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>

#include "posix/child.h"

// The writing end of the pipe into an installer child (mode "w").
using InstallPipe = FILE*;

// What an installer child installs into: a new system below a root, or the
// installer's own running system (the package library's Repo::init flag).
enum class InstallInto { kNewSystem, kOwnSystem };

// Starts an installer child below `root` (the installer's own root when
// null) and returns the stream into its standard input; null when the slot
// is taken or the pipe, fork or stream fails. The child exits with 0 when
// it installed the package and 1 when the package library refused it (the
// library has printed why), or kRefusedUnderTrustStatus (below). It keeps
// only its standard descriptors (posix/child.h).
InstallPipe openInstallPipe(const char* root, InstallInto into);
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
int runPackageInstaller(const char* root, InstallInto into);

// How one package went through an installer child (installThroughChild).
enum class ChildInstall {
  kInstalled,          // the child exited with 0
  kRefused,            // the child refused the package and said why
  kRefusedUnderTrust,  // the same under trusted keys: the installation ends
  kNotStarted,         // openInstallPipe failed; nothing was read
  kSourceFailed,       // the source failed; whatever it prints it printed
  kWriteFailed,        // the child ended early and said why
};
// A package's bytes block by block: fills up to `capacity` bytes of
// `block` and returns the count, 0 at the end, or a negative count when the
// bytes cannot be had.
using PackageSource = std::function<long(char* block, size_t capacity)>;
// Starts an installer child below `root`, writes into it what `source`
// gives in blocks of 4096 bytes until the end, closes the stream and judges
// the child's exit status. After a failed source or write the stream is
// closed and the status is not looked at. The slot is free on every return;
// nothing is printed here.
ChildInstall installThroughChild(const char* root, InstallInto into, const PackageSource& source);
