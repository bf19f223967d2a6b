// The system calls and fixed places that the disk steps use, gathered in one
// table of function pointers so that unit tests can record the calls and make
// a chosen one fail. Each entry mirrors the real call one to one.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <initializer_list>
#include <string>

struct DiskCalls {
  int (*mount)(const char* source, const char* target, const char* type, unsigned long flags,
               const void* data);
  int (*umount)(const char* target);
  int (*mkdir)(const char* path, mode_t mode);
  void (*sync)();
  int (*syncfs)(int fd);
  int (*nanosleep)(const timespec* request, timespec* remaining);
  // runTool of disk/tool_runner.h.
  int (*runTool)(const char* root, const char* program, std::initializer_list<const char*> args);
  // The init_module system call: module image, its length, parameter text.
  long (*initModule)(void* image, unsigned long length, const char* params);
  // writeInstallLog of console/install_log.h; true without a word when no log
  // is kept.
  bool (*writeInstallLog)(const char* root, std::string* error);

  // The partitioning tool, "/sbin/sfdisk"; started through the stream runners.
  const char* sfdisk;
  // The target root, "/mnt"; the boot partition goes on "<targetRoot>/boot".
  const char* targetRoot;
  // "/lib/modules/", to which the kernel release and the module name are added.
  const char* moduleRoot;
};

// The real calls and places; tests replace entries and put them back.
extern DiskCalls diskCalls;
// A copy of the real table, for tests to restore and to forward to.
extern const DiskCalls realDiskCalls;
