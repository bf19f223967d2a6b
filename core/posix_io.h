// The one place where interrupted system calls are retried and short writes
// are carried on: every descriptor read, full write and child wait of the
// installer goes through these. All are async-signal-safe.
#pragma once

#include <cstddef>
#include <sys/types.h>

// One read(2), repeated while a signal interrupts it (the progress dots'
// SIGALRM, or a SIGINT whose handler returns). The count, 0 at end, -1 on error.
ssize_t readRetrying(int fd, void* buffer, size_t size);
// Writes all of `size` bytes, carrying on after short writes and signals.
// False on an error or when the descriptor takes nothing.
bool writeAll(int fd, const void* bytes, size_t size);
// waitpid(2) with no options, repeated while interrupted. The raw wait
// status, or -1 on any other failure.
int waitForChild(pid_t pid);
