// The three ways the installer runs an external program of the installation
// system (sfdisk, mke2fs, and inside the new root bash and fsck): reading its
// output, writing its input, or running it to its end.
//
// Programs are executed by path (no PATH search) with the installer's
// environment; argument 0 is the program path. Diagnostics go to logPath
// (console/install_log.h), which is opened for writing only, never created. The
// program keeps only its descriptors 0, 1 and 2 (posix/child.h).
#pragma once

#include <cstdio>
#include <initializer_list>

// At most this many arguments besides argument 0 (">null" markers aside).
// A call with more starts nothing: the stream runners return null and runTool
// returns -1, so the fixed argument vector can never overflow.
constexpr int kMaxToolArgs = 14;

// The argument of runToolWriting that is not passed on: it sends the tool's
// standard output and standard error to logPath.
constexpr const char kToLogMarker[] = ">null";

// Starts program with its standard output on a pipe, standard input on
// /dev/null and standard error on logPath, and returns the stream reading
// that pipe. Records the child in childPid (posix/child.h); close
// the stream with closeChildPipe, which waits for the tool. Returns null
// without starting anything while childPid is taken, or when the pipe, the
// stream or the fork fails. A program that does not exist is seen only at
// closeChildPipe, as exit status 127.
FILE* runToolReading(const char* program, std::initializer_list<const char*> args);

// Starts program with its standard input on a pipe and returns the stream
// writing into it; standard output and error stay the installer's (the
// console), unless ">null" is among the arguments: then both go to logPath.
// Slot, failures and closing as for runToolReading.
FILE* runToolWriting(const char* program, std::initializer_list<const char*> args);

// Runs program to its end with standard input on /dev/null and standard output
// and error on logPath; inside root (chroot) when root is not null, with the
// working directory left as it is. Returns the raw wait status (127 as exit
// code when the program or the root is missing), or -1 when the fork or the
// wait fails. Does not use childPid.
int runTool(const char* root, const char* program, std::initializer_list<const char*> args);
