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

#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// The text of errno: strerror(errno). The one way an errno becomes text.
std::string errnoText();
// "what: " and errno's text, the form of every message about a failed call.
std::string systemError(const std::string& what);

// One read(2), repeated while a signal interrupts it (the progress dots'
// SIGALRM, or a SIGINT whose handler returns). The count, 0 at end, -1 on error.
ssize_t readRetrying(int fd, void* buffer, size_t size);

// One byte from a stdio stream, read again when a signal handler that
// returns interrupted the read (the stream's error mark is cleared then):
// EOF only at the real end of the input or on another error.
int readByte(FILE* stream);

// Reads until `size` bytes or the end of the file. The count read (less
// than size only at the end), or -1.
ssize_t readFull(int fd, void* buffer, size_t size);

// As readFull, with pread(2) from `offset` on. Offsets are 64 bits wide
// whatever off_t is in the caller's build: drives beyond 2 GiB.
ssize_t readFullAt(int fd, void* buffer, size_t size, int64_t offset);

// A small file whole, or as much of it as fits, as NUL-terminated text in
// `text` (`capacity` > 0 bytes). The count of bytes read; an empty text when
// the file cannot be opened or read.
size_t readTextFile(const char* path, char* text, size_t capacity);

// Writes all of `size` bytes, carrying on after short writes and signals.
// False on an error or when the descriptor takes nothing (errno EIO).
bool writeAll(int fd, const void* bytes, size_t size);

// As writeAll, with pwrite(2) from `offset` on.
bool writeAllAt(int fd, const void* bytes, size_t size, int64_t offset);

// One sendto(2) of a datagram, repeated while a signal interrupts it; the
// call's result.
ssize_t sendToRetrying(int sock, const void* data, size_t length, const sockaddr* to,
                       socklen_t toLength);

// select(2) for the descriptors in `readable`, repeated while a signal
// interrupts it, each time for the same descriptors. Linux deducts the time
// spent from `timeout`, so the tries together wait at most as long. The
// call's result; `readable` then holds the descriptors that are ready.
int selectReadable(int nfds, fd_set* readable, timeval* timeout);

// One sendmmsg(2) of `count` datagrams, repeated while a signal interrupts
// it before any is sent; the call's result (how many were sent, or -1).
int sendMessagesRetrying(int sock, mmsghdr* messages, unsigned count);

// Sleeps whole seconds, going on for the time left when a signal (the
// progress dots' alarm) interrupts. `sleep` is nanosleep(2) or a test's
// stand-in for it.
void sleepSeconds(unsigned seconds,
                  int (*sleep)(const timespec* request, timespec* remaining) = nanosleep);

// waitpid(2) with no options, repeated while interrupted. The raw wait
// status, or -1 on any other failure.
int waitForChild(pid_t pid);
