// The pre-seeded hard-disk installation: the target drive carries one FAT
// volume with the packages, "mbr" and "autorun.scr". Everything chosen is read
// into memory first; only then is the drive rewritten and the packages
// installed from memory.
//
// Choices of this installer:
// - Any number of chosen packages is held (one FileBuffer each, as many as
//   the selection has); memory is the only limit.
// - Memory is checked before it is taken: every file is refused with its
//   "could not read file" line when it would leave less than kKeepFree of
//   what the kernel can still give (MemAvailable), and this process is
//   exempt from the out-of-memory killer from the start of the flow (its
//   children are not), so that a tight machine ends the flow before the
//   drive is touched instead of losing the installer in the middle of the
//   drive's rewrite.
// - The volume is mounted read-only. Mounted read-write, FAT marks itself
//   dirty in its boot sector and updates access dates as files are read;
//   an abort while a package is being read cannot unmount the busy volume,
//   so the mark would stay. Nothing is ever written to the volume, and the
//   drive is written only after it is unmounted: read-only, every failure
//   before that leaves the drive as it was, byte for byte.
// - Before the drive's first write, the held packages are checked to fit
//   the new root file system (packagesFitDrive): installing a selection
//   that cannot fit would lose the seeded material for nothing.
// - The drive is looked up in the drive table before its first sector is
//   written, not after: a volume on a drive that the table does not hold
//   ("Couldn't find the disk!") is then left whole, with its material,
//   instead of losing its boot sector to an installation that cannot go on.
// - The menu variant writes no first-sector image; the volume's own boot
//   sector would stay in front of the new partition table and the installed
//   drive could not start. It gets the installer's boot code instead, as on
//   a CD-ROM installation, once everything is in memory.
// - A package that the installer child refuses is named once more in a
//   fatal line at the end, in place of "Software installed.", and the flow
//   ends as failed (the wait for ENTER), as on a CD-ROM installation.
// - "/mnt/autorun.scr" is made with mode 0600: configuration scripts may
//   carry secrets, and only root runs them.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "console/dot_ticker.h"
#include "console/terminal.h"
#include "disk/boot_files.h"
#include "disk/drive_probe.h"
#include "disk/modules.h"
#include "disk/prepare.h"
#include "disk/target_disk.h"
#include "packages/install_pipe.h"
#include "packages/package_selector.h"
#include "posix/io.h"
#include "posix/oom_score.h"
#include "sources/file_buffer.h"
#include "sources/flow_common.h"
#include "sources/flows.h"
#include "sources/screens.h"

namespace {

// The whole-drive devices that may carry the seeded volume, in search order.
const char* const seedDevices[] = {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd",
                                   "/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd",
                                   "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh",
                                   nullptr};
constexpr int kSearchPasses = 20;
constexpr size_t kSectorSize = 512;
constexpr mode_t kScriptMode = 0600;
constexpr unsigned kSuccessPauseSeconds = 2;
// What stays free while the whole selection is held: the installer child,
// sfdisk, mke2fs, the new system's post-install script and fsck, and the
// kernel's own buffers for the new file systems all need memory after the
// read step, when nothing more can be given back.
constexpr uint64_t kKeepFree = 24ull * 1024 * 1024;

bool exists(const char* path) {
  struct stat status;
  return stat(path, &status) == 0;
}

// Mounts each device in turn and keeps the first that holds "mbr" and
// "autorun.scr" mounted on "/floppy". Null after 20 passes, with its line.
const char* findSeededVolume() {
  DotTicker::start("Looking for harddrives...");
  for (int pass = 0; pass < kSearchPasses; ++pass) {
    for (const char* const* device = seedDevices; *device != nullptr; ++device) {
      if (mount(*device, "/floppy", "vfat", MS_RDONLY, nullptr) != 0) continue;
      if (exists("/floppy/mbr") && exists("/floppy/autorun.scr")) {
        DotTicker::stop();
        return *device;
      }
      umount("/floppy");
    }
    sleepSeconds(1);
  }
  DotTicker::stop();
  puts("\nFATAL ERROR: No hard disk found");
  return nullptr;
}

bool canOpen(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// One chosen package and its file in memory.
struct HeldPackage {
  PackageFile* package;
  std::unique_ptr<FileBuffer> file;
};

// The installation material, all of it in memory.
struct HeldMaterial {
  // The chosen packages in installation order.
  std::vector<HeldPackage> packages;
  FileBuffer script;
  uint8_t sector[kSectorSize] = {};
};

bool readPackages(const std::list<PackageFile*>& chosen, HeldMaterial& held) {
  for (PackageFile* package : chosen) {
    printf("Reading: %s...", package->getFullName().c_str());
    DotTicker::start("");
    held.packages.push_back({package, std::make_unique<FileBuffer>()});
    if (!held.packages.back().file->load(package->path.c_str(), kKeepFree)) {
      DotTicker::stop();
      printf("\nFATAL ERROR: could not read file %s\n", package->path.c_str());
      return false;
    }
    DotTicker::stop();
  }
  return true;
}

// What the held packages need once unpacked (see unpackedBytes).
uint64_t heldBytes(const HeldMaterial& held) {
  uint64_t bytes = 0;
  for (const HeldPackage& slot : held.packages) bytes += slot.file->size;
  return bytes;
}

bool readFirstSectorImage(uint8_t* sector) {
  int fd = open("/floppy/mbr", O_RDONLY);
  if (fd < 0) {
    puts("\nFATAL ERROR: Couldn't open mbr file");
    return false;
  }
  ssize_t n = readRetrying(fd, sector, kSectorSize);
  close(fd);
  if (n != ssize_t(kSectorSize)) {
    puts("\nFATAL ERROR: Couldn't read mbr file");
    return false;
  }
  return true;
}

bool writeFirstSectorImage(const char* device, const uint8_t* sector) {
  int fd = open(device, O_WRONLY);
  if (fd < 0) {
    puts("\nFATAL ERROR: Couldn't open disk");
    return false;
  }
  // A block device's write lands in its cache, and closing it does not
  // report a failed write-back: fsync makes a failing drive say so.
  bool written = writeAll(fd, sector, kSectorSize) && fsync(fd) == 0;
  bool closed = close(fd) == 0;
  if (!written || !closed) {
    puts("\nFATAL ERROR: Couldn't write to disk");
    return false;
  }
  return true;
}

// The drive table's entry for the device into disk; false with its line.
bool identifyDrive(const char* device, TargetDisk& disk) {
  TargetDisk* table = probeDrives();
  for (int i = 0; table != nullptr && i < maxDrives; ++i) {
    if (strcmp(table[i].devicePath, device) == 0) {
      disk = table[i];
      return true;
    }
  }
  puts("\nFATAL ERROR: Couldn't find the disk!");
  return false;
}

// Pipes every held package into an installer child below "/mnt" and gives
// each one's memory back as soon as it is in. A package that the child
// refuses (it exits other than with 0) does not stop the others; its name
// goes into `refused` (", " between names).
bool installHeldPackages(HeldMaterial& held, std::string& refused) {
  for (HeldPackage& entry : held.packages) {
    FileBuffer& file = *entry.file;
    auto source = [&file](char* block, size_t capacity) -> long {
      return long(file.read(block, uint32_t(capacity)));
    };
    switch (installThroughChild("/mnt", InstallInto::kNewSystem, source)) {
      case ChildInstall::kInstalled:
        break;
      case ChildInstall::kRefused:
        addRefused(refused, entry.package->getFullName());
        break;
      case ChildInstall::kNotStarted:
        puts("\nFATAL ERROR: Couldn't start install");
        return false;
      case ChildInstall::kSourceFailed:  // memory does not fail
      case ChildInstall::kWriteFailed:
        // The installer child has ended early and said why.
        puts("");
        return false;
      case ChildInstall::kRefusedUnderTrust:
        // Under trusted keys a system without a package it was asked for is
        // not installed; the child has said why.
        printf("\nFATAL ERROR: package %s not installed\n", entry.package->getFullName().c_str());
        return false;
    }
    file.clear();
  }
  return true;
}

bool writeScript(const FileBuffer& script) {
  int fd = open("/mnt/autorun.scr", O_WRONLY | O_CREAT | O_TRUNC, kScriptMode);
  if (fd < 0) {
    puts("\nFATAL ERROR: couldn't make script");
    return false;
  }
  bool written = script.size == 0 || writeAll(fd, script.data, script.size);
  if (close(fd) != 0) written = false;
  if (!written) {
    puts("\nFATAL ERROR: Writing configuration failed");
    return false;
  }
  return true;
}

// Everything after the volume was found and mounted on "/floppy".
bool installFromSeededVolume(const char* device, TargetDisk& disk) {
  bool menu = canOpen("/floppy/CHOOSE");
  PackageSelector selector;
  if (!selector.scanDirectory("/floppy")) return false;
  if (menu) {
    if (!selector.runMenu()) {
      puts("Installation canceled");
      return false;
    }
  } else {
    selector.selectAll(false);
  }
  std::list<PackageFile*> chosen;
  selector.getChosen(chosen);

  HeldMaterial held;
  if (!readPackages(chosen, held)) return false;
  if (!held.script.load("/floppy/autorun.scr", kKeepFree)) {
    puts("\nFATAL ERROR: could not read configuration");
    return false;
  }
  if (!menu && !readFirstSectorImage(held.sector)) return false;
  umount("/floppy");
  // From here on the installation material exists only in memory. The
  // drive is known to be a target before its first sector is rewritten.
  if (!identifyDrive(device, disk)) return false;
  if (!packagesFitDrive(heldBytes(held), disk)) return false;
  if (menu) {
    installBootCode(disk);
  } else if (!writeFirstSectorImage(device, held.sector)) {
    return false;
  }
  puts("");
  if (!prepareDisk(disk, nullptr)) return false;
  puts("");
  std::string refused;
  if (!installHeldPackages(held, refused)) return false;
  if (!writeScript(held.script)) return false;
  if (!writeOutNewSystem(disk)) return false;
  runPostInstall(disk);
  // As on a CD-ROM installation, a run that lost packages does not end as a
  // success (false: the wait for ENTER instead of the reboot).
  if (!reportInstalled(refused, RefusedLine::kFatal)) return false;
  fflush(stdout);
  sleepSeconds(kSuccessPauseSeconds);
  return true;
}

}  // namespace

bool hddInstall(TargetDisk& disk) {
  // This process holds the only copy of the installation material once the
  // drive is rewritten: the kernel is to end anything else first.
  setOomScoreAdjustment(kOomNeverKill);
  showWelcome("hard disk installation");
  puts("");
  puts("Loading drivers");
  loadModules(diskModules);
  loadModules(usbModules);
  const char* device = findSeededVolume();
  if (device == nullptr) return false;
  return installFromSeededVolume(device, disk);
}
