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

bool mountCd() {
  for (const char* const* device = cdDevices; *device != nullptr; ++device) {
    if (mount(*device, "/floppy", "iso9660", kCdMountFlags, nullptr) == 0) return true;
  }
  return false;
}

// Installs every chosen package into "/mnt", each file streamed into an
// installer child; false after its message. A file that cannot be opened or
// read is a damaged CD. A package that the installer child refuses does not
// stop the others; its name goes into `refused` (", " between names).
bool installPackages(const std::list<PackageFile*>& chosen, std::string& refused) {
  for (PackageFile* package : chosen) {
    int fd = -1;
    bool opened = false;
    // Opened once the child runs, and read as it takes the blocks.
    auto source = [&](char* block, size_t capacity) -> long {
      if (!opened) fd = open(package->path.c_str(), O_RDONLY);
      opened = true;
      return long(readRetrying(fd, block, capacity));
    };
    ChildInstall result = installThroughChild("/mnt", InstallInto::kNewSystem, source);
    if (fd >= 0) close(fd);
    switch (result) {
      case ChildInstall::kInstalled:
        break;
      case ChildInstall::kRefused:
        addRefused(refused, package->getFullName());
        break;
      case ChildInstall::kNotStarted:
        puts("\nFATAL ERROR: couldn't start install");
        return false;
      case ChildInstall::kSourceFailed:
        puts("\nFATAL ERROR: corrupted CD-ROM");
        return false;
      case ChildInstall::kWriteFailed:
        // The installer child has ended early and said why.
        puts("");
        return false;
      case ChildInstall::kRefusedUnderTrust:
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
  std::list<PackageFile*> chosen;
  selector.getChosen(chosen);
  // Before the questions: a drive that cannot take the selection is not
  // offered for erasing.
  if (!packagesFitDrive(unpackedBytes(chosen), disk)) return false;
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
