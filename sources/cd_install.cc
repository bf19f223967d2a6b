// The CD-ROM installation: drivers, target drive, the CD's package menu, the
// two questions, boot code, disk preparation, the packages and post-install.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <list>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "console/terminal.h"
#include "disk/boot_files.h"
#include "disk/drive_probe.h"
#include "disk/modules.h"
#include "disk/prepare.h"
#include "disk/target_disk.h"
#include "packages/install_pipe.h"
#include "packages/package_selector.h"
#include "posix/io.h"
#include "sources/flow_common.h"
#include "sources/flows.h"
#include "sources/screens.h"

namespace {

// The four IDE positions; a CD drive anywhere else is not looked for.
const char* const cdDevices[] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", nullptr};
// MS_MGC_VAL (the old mount magic, 0xC0ED0000) with MS_RDONLY.
constexpr unsigned long kCdMountFlags = 0xC0ED0000ul | MS_RDONLY;
constexpr size_t kCopyBlockSize = 4096;

bool mountCd() {
  for (const char* const* device = cdDevices; *device != nullptr; ++device) {
    if (mount(*device, "/floppy", "iso9660", kCdMountFlags, nullptr) == 0) return true;
  }
  return false;
}

enum class CopyResult { kInstalled, kRefused, kReadFailed, kWriteFailed, kRefusedUnderTrust };

// Streams one package file into an installer child in blocks of 4096 bytes.
// A file that cannot be opened shows as a failed read; a whole file that the
// child did not install (it exited other than with 0) as refused.
CopyResult copyPackage(const char* path, InstallPipe pipe) {
  int fd = open(path, O_RDONLY);
  char block[kCopyBlockSize];
  CopyResult result = CopyResult::kInstalled;
  for (;;) {
    ssize_t n = readRetrying(fd, block, sizeof block);
    if (n < 0) {
      result = CopyResult::kReadFailed;
      break;
    }
    if (n == 0) break;
    if (fwrite(block, 1, size_t(n), pipe) != size_t(n)) {
      result = CopyResult::kWriteFailed;
      break;
    }
  }
  int status = closeChildPipe(pipe);
  if (fd >= 0) close(fd);
  if (result == CopyResult::kInstalled && refusedUnderTrust(status)) return CopyResult::kRefusedUnderTrust;
  return result == CopyResult::kInstalled && !exitedWithZero(status) ? CopyResult::kRefused : result;
}

// Installs every chosen package into "/mnt"; false after its message. A
// package that the installer child refuses does not stop the others; its
// name goes into `refused` (", " between names).
bool installPackages(const std::list<PackageFile*>& chosen, std::string& refused) {
  for (PackageFile* package : chosen) {
    InstallPipe pipe = openInstallPipe("/mnt", kIntoNewSystem);
    if (pipe == nullptr) {
      puts("\nFATAL ERROR: couldn't start install");
      return false;
    }
    switch (copyPackage(package->path.c_str(), pipe)) {
      case CopyResult::kInstalled:
        break;
      case CopyResult::kRefused:
        addRefused(refused, package->getFullName());
        break;
      case CopyResult::kReadFailed:
        puts("\nFATAL ERROR: corrupted CD-ROM");
        return false;
      case CopyResult::kWriteFailed:
        // The installer child has ended early and said why.
        puts("");
        return false;
      case CopyResult::kRefusedUnderTrust:
        // The child has said why; under trusted keys a system without a
        // package it was asked for is not installed.
        printf("\nFATAL ERROR: package %s not installed\n", package->getFullName().c_str());
        return false;
    }
  }
  return true;
}

}  // namespace

bool installFromCd(TargetDisk& disk) {
  if (!mountCd()) {
    puts("\nFATAL ERROR: no CD-ROM found");
    return false;
  }
  PackageSelector selector;
  if (!selector.scanDirectory("/floppy")) return false;
  if (!selector.runMenu()) {
    puts("Installation canceled");
    return false;
  }
  bool keep = askKeepConfig();
  if (!confirmErase()) return false;
  // The old store is read before anything is written to the drive: when it
  // cannot be kept, the flow stops with the drive as it was.
  StoreSnapshot* kept;
  if (!readKeptConfiguration(disk, keep, &kept)) return false;
  // Nothing has been written to the drive up to here.
  installBootCode(disk);
  if (!prepareDisk(disk, kept)) return false;
  puts("");
  std::list<PackageFile*> chosen;
  selector.getChosen(chosen);
  std::string refused;
  if (!installPackages(chosen, refused)) return false;
  createMarker("/mnt/CDINSTALL");
  if (!writeOutNewSystem(disk)) return false;
  runPostInstall(disk);
  // A run that lost packages (damaged, or the disk full) does not end as a
  // success.
  return reportInstalled(refused, RefusedLine::kFatal);
}

bool cdInstall(TargetDisk& disk) {
  mainTerminal->enterRawMode();
  puts("Loading drivers");
  loadModules(diskModules);
  loadModules(usbModules);
  if (!findTargetDisk(disk)) return false;
  return installFromCd(disk);
}
