// The real system calls behind DiskCalls.
#include "disk/disk_calls.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "console/install_log.h"
#include "disk/tool_runner.h"

namespace {

int realUmount(const char* target) { return ::umount(target); }
int realMkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }
void realSync() { ::sync(); }
int realSyncfs(int fd) { return ::syncfs(fd); }
int realNanosleep(const timespec* request, timespec* remaining) {
  return ::nanosleep(request, remaining);
}

// The C library has no wrapper for init_module; the call goes by its number,
// which <sys/syscall.h> gives for the architecture built for (128 on i386).
long realInitModule(void* image, unsigned long length, const char* params) {
  return syscall(SYS_init_module, image, length, params);
}

bool realWriteInstallLog(const char* root, std::string* error) {
  return !installLogActive() || writeInstallLog(root, error);
}

}  // namespace

// clang-format off
const DiskCalls realDiskCalls = {
    ::mount, realUmount, realMkdir, realSync, realSyncfs, realNanosleep, runTool, realInitModule,
    realWriteInstallLog,
    "/sbin/sfdisk",
    "/mnt",
    "/lib/modules/",
};
// clang-format on

DiskCalls diskCalls = realDiskCalls;
