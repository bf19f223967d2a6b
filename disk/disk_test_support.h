// What the disk unit tests share: a fake DiskCalls table that records every
// call as a line of text, a temporary directory with small files and shell
// scripts in it, and logPath pointed at a file of that directory.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console/install_log.h"
#include "disk/disk_calls.h"

// A directory below /tmp, removed with its contents at the end. Its name is
// short because logPath (16 characters) points into it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(),
        [](const char* entry, const struct stat*, int, FTW*) { return ::remove(entry); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file below the directory, making the directories on the way.
  std::string write(const std::string& name, const std::string& contents,
                    mode_t mode = 0644) const {
    std::string full = *this / name;
    for (size_t slash = full.find('/', path_.size() + 1); slash != std::string::npos;
         slash = full.find('/', slash + 1)) {
      ::mkdir(full.substr(0, slash).c_str(), 0755);
    }
    std::ofstream(full, std::ios::binary) << contents;
    chmod(full.c_str(), mode);
    return full;
  }
  // A /bin/sh script; $D in its body is this directory.
  std::string script(const std::string& name, const std::string& body) const {
    return write(name, "#!/bin/sh\nD=" + path_ + "\n" + body + "\n", 0755);
  }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Points logPath at "<dir>/log" (created empty) and puts it back afterwards.
class LogInto {
 public:
  explicit LogInto(const TempDir& dir) : path_(dir / "log") {
    memcpy(saved_, logPath, sizeof saved_);
    dir.write("log", "");
    snprintf(logPath, sizeof logPath, "%s", path_.c_str());
  }
  ~LogInto() { memcpy(logPath, saved_, sizeof saved_); }
  std::string contents() const { return readFile(path_); }
  bool fits() const { return path_ == logPath; }

 private:
  std::string path_;
  char saved_[kLogPathSize];
};

// Installs itself into diskCalls; the destructor puts the real table back.
class FakeDiskCalls {
 public:
  // Decides the result of a recorded call: 0 for success; for mount, umount,
  // mkdir and nanosleep any other value is stored in errno and the call
  // returns -1; for runTool and init_module it is the returned value.
  using Answer = std::function<int(const std::string& call)>;

  FakeDiskCalls() {
    instance_ = this;
    diskCalls.mount = mount;
    diskCalls.umount = umount;
    diskCalls.mkdir = mkdir;
    diskCalls.sync = sync;
    diskCalls.syncfs = syncfs;
    diskCalls.nanosleep = nanosleep;
    diskCalls.runTool = runTool;
    diskCalls.initModule = initModule;
    diskCalls.writeInstallLog = writeInstallLog;
  }
  ~FakeDiskCalls() {
    diskCalls = realDiskCalls;
    instance_ = nullptr;
  }

  std::vector<std::string> calls;
  Answer answer = [](const std::string&) { return 0; };

  // An answer that fails (with errno EINVAL) the calls starting with prefix,
  // the first `times` of them; -1 fails all of them.
  static Answer failing(const std::string& prefix, int times = -1, int error = EINVAL) {
    auto left = std::make_shared<int>(times);
    return [=](const std::string& call) {
      if (call.compare(0, prefix.size(), prefix) != 0 || *left == 0) return 0;
      if (*left > 0) --*left;
      return error;
    };
  }

 private:
  static inline FakeDiskCalls* instance_ = nullptr;

  static int record(const std::string& call) {
    instance_->calls.push_back(call);
    return instance_->answer(call);
  }
  static int recordSystemCall(const std::string& call) {
    int error = record(call);
    if (error == 0) return 0;
    errno = error;
    return -1;
  }

  static int mount(const char* source, const char* target, const char* type, unsigned long flags,
                   const void*) {
    std::string flagText = flags == 0                          ? "0"
                           : flags == (MS_REMOUNT | MS_RDONLY) ? "remount,ro"
                           : flags == MS_REMOUNT               ? "remount"
                                                               : std::to_string(flags);
    return recordSystemCall(std::string("mount ") + source + " " + target + " " + type + " " +
                            flagText);
  }
  static int umount(const char* target) {
    return recordSystemCall(std::string("umount ") + target);
  }
  static int mkdir(const char* path, mode_t mode) {
    char octal[8];
    snprintf(octal, sizeof octal, "%o", unsigned(mode));
    return recordSystemCall(std::string("mkdir ") + path + " " + octal);
  }
  static void sync() { record("sync"); }
  // Recorded with the path that the descriptor was opened on.
  static int syncfs(int fd) {
    char path[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
    return recordSystemCall("syncfs " + std::string(path, n > 0 ? size_t(n) : 0));
  }
  static int nanosleep(const timespec* request, timespec*) {
    return recordSystemCall("sleep " + std::to_string(request->tv_sec) + "." +
                            std::to_string(request->tv_nsec));
  }
  static int runTool(const char* root, const char* program,
                     std::initializer_list<const char*> args) {
    std::string call = std::string("runTool ") + (root ? root : "-") + " " + program;
    for (const char* arg : args) call += std::string(" ") + arg;
    return record(call);
  }
  static long initModule(void*, unsigned long length, const char* params) {
    return record("init_module " + std::to_string(length) + " \"" + params + "\"");
  }
  static bool writeInstallLog(const char* root, std::string* error) {
    if (record(std::string("writeInstallLog ") + root) == 0) return true;
    *error = "refused by the test";
    return false;
  }
};
