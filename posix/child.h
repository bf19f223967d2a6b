// Child processes of the installer: the one child slot, the pipe stream into
// or out of that child, and the one rule for the descriptors a child keeps.
//
// The slot: at most one child with an open stream exists at a time (the
// installer child that installs a package, or a tool whose input or output
// the installer holds). childPid records it from the start until
// closeChildPipe, which closes the stream and waits for that child.
//
// The descriptor rule: a forked child keeps its standard descriptors 0, 1
// and 2 and nothing else. Every other descriptor, however high, is closed in
// the child before it runs anything; a pipe end left open in a child (its
// own stream's other end, or the end of an earlier pipe) would keep a reader
// from ever seeing the end of its input.
#pragma once

#include <cstdio>
#include <functional>
#include <sys/types.h>

// -1 when no child stream is open, else the process id of the child whose
// stream is open.
extern pid_t childPid;

// Which standard descriptor of the child the pipe becomes: its input (the
// parent gets a stream to write into it) or its output (the parent reads).
enum class ChildPipe { kToInput, kFromOutput };

// In a forked child: closes every descriptor from `first` up, by
// close_range(2), or one by one up to the descriptor limit where the kernel
// lacks it. Async-signal-safe.
void closeDescriptorsFrom(int first);

// The exception to the descriptor rule: descriptors that every child keeps
// (at most kMaxKeptDescriptors; the installation log, and the capture of
// the tool being started, console/install_log.h). They are close-on-exec, so
// no program run by exec inherits them under their own numbers. Keeping a
// descriptor twice or forgetting one not kept does nothing.
constexpr int kMaxKeptDescriptors = 4;
void keepInChildren(int fd);
void forgetInChildren(int fd);

// Called by closeChildPipe with the raw wait status (-1 when the child was
// not waited for) once the child's stream is closed; null for nothing.
extern void (*onChildClosed)(int status);

// Forks a child joined to the parent by a pipe and records it in childPid.
// In the child the pipe's end becomes descriptor 0 (kToInput) or 1
// (kFromOutput), every descriptor from 3 up is closed, and then `body` runs;
// the child must end inside body (exec, _exit or exit), and ends with
// _exit(127) if body returns. The parent gets the stream of the other end,
// fully buffered with the stdio default. Null, with nothing started, while
// the slot is taken or when the pipe, the stream or the fork fails.
FILE* openChildStream(ChildPipe direction, const std::function<void()>& body);

// Frees childPid, closes the stream, waits for that child and returns its
// raw wait status; -1 when no child was recorded (the stream is then left
// alone), when closing fails, or when the wait fails other than by EINTR.
int closeChildPipe(FILE* stream);

// True when `status` (a raw wait status, as closeChildPipe returns it) is
// that of a child that ended by exiting with 0.
bool exitedWithZero(int status);
