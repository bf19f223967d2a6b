// The operating-system layer shared by the installer, the package library,
// the sfdisk layer and vrp: the one place where interrupted system calls are
// retried, short reads and writes are carried on, and errno becomes text.
//
// Every function here is a thin loop around one system call. The loops are
// async-signal-safe (systemError aside, which builds a string), so a forked
// child and a signal handler may use them. On failure they return as the
// call they wrap does and leave errno as that call set it; a transfer that
// moves nothing where bytes were asked for sets errno to EIO, so that a
// message built from errno always has a cause to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// The text of errno: strerror(errno). The one way an errno becomes text.
std::string errnoText();
// "what: " and errno's text, the form of every message about a failed call.
std::string systemError(const std::string& what);

// One read(2), repeated while a signal interrupts it (the progress dots'
// SIGALRM, or a SIGINT whose handler returns). The count, 0 at end, -1 on error.
ssize_t readRetrying(int fd, void* buffer, size_t size);

// Reads until `size` bytes or the end of the file. The count read (less
// than size only at the end), or -1.
ssize_t readFull(int fd, void* buffer, size_t size);

// As readFull, with pread(2) from `offset` on. Offsets are 64 bits wide
// whatever off_t is in the caller's build: drives beyond 2 GiB.
ssize_t readFullAt(int fd, void* buffer, size_t size, int64_t offset);

// Writes all of `size` bytes, carrying on after short writes and signals.
// False on an error or when the descriptor takes nothing (errno EIO).
bool writeAll(int fd, const void* bytes, size_t size);

// As writeAll, with pwrite(2) from `offset` on.
bool writeAllAt(int fd, const void* bytes, size_t size, int64_t offset);

// waitpid(2) with no options, repeated while interrupted. The raw wait
// status, or -1 on any other failure.
int waitForChild(pid_t pid);
