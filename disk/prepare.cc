// The disk preparation sequence and the post-install step.
#include "disk/prepare.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "console/dot_ticker.h"
#include "disk/boot_files.h"
#include "disk/config_snapshot.h"
#include "disk/disk_calls.h"
#include "disk/partition.h"
#include "posix/io.h"

namespace {

constexpr int kPathSize = 80;

// A log that cannot be written costs the installation nothing but this line.
void saveInstallLog(const char* root) {
  std::string error;
  if (!diskCalls.writeInstallLog(root, &error))
    printf("ERROR: could not write the installation log: %s\n", error.c_str());
}

// The new system's own directories that its packages expect, in the order
// they are made: a parent before its children.
const char* const kBaseDirectories[] = {"/proc", "/vorn", "/vorn/etc", "/var", "/var/pdb"};

// "<root><inside>" into path; false when it does not fit.
bool pathBelow(char (&path)[kPathSize], const char* root, const char* inside) {
  return snprintf(path, sizeof path, "%s%s", root, inside) < int(sizeof path);
}

// A step between DotTicker::start and stop; the dots end before any result
// is printed.
bool withDots(const char* text, bool (*step)(const TargetDisk&), const TargetDisk& disk) {
  DotTicker::start(text);
  bool done = step(disk);
  DotTicker::stop();
  return done;
}

void makeBaseDirectories(const char* root) {
  char path[kPathSize];
  for (const char* inside : kBaseDirectories) {
    // Reported as the path inside the new system; also when it exists.
    if (!pathBelow(path, root, inside) || diskCalls.mkdir(path, 0755) != 0) perror(inside);
  }
}

// syncfs on the file system mounted on `path`; false after the fatal line.
bool writeOut(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool written = fd >= 0 && diskCalls.syncfs(fd) == 0;
  int error = errno;
  if (fd >= 0) close(fd);
  if (!written) {
    errno = error;
    printf("\nFATAL ERROR: %s\n", systemError("could not write the new system to the drive").c_str());
  }
  return written;
}

}  // namespace

bool readKeptConfiguration(const TargetDisk& disk, bool keep, StoreSnapshot** kept) {
  *kept = nullptr;
  if (!keep || readOldConfiguration(disk, kept)) return true;
  puts("Nothing on the disk has been changed.");
  puts("To install without the old configuration, reboot and answer n to keeping it.");
  return false;
}

bool prepareDisk(const TargetDisk& disk, StoreSnapshot* kept) {
  const char* root = diskCalls.targetRoot;
  if (!withDots("Creating partition...", partitionDisk, disk)) {
    puts("ERROR: could not create partitions");
    return false;
  }
  if (!withDots("Formatting disk...", formatDisk, disk)) {
    puts("ERROR: could not format partitions");
    return false;
  }
  if (!mountTarget(disk, root, true)) {
    puts("ERROR: could not mount filesystem");
    return false;
  }
  if (!writeLiloConf(disk, root)) {
    puts("ERROR: could not create lilo.conf");
    return false;
  }
  if (!writeFstab(disk, root)) {
    puts("ERROR: could not create fstab");
    return false;
  }
  makeBaseDirectories(root);
  if (kept != nullptr) writeBackOldConfiguration(kept);
  return true;
}

bool writeOutNewSystem(const TargetDisk& disk) {
  const char* root = diskCalls.targetRoot;
  char boot[kPathSize];
  if (!writeOut(root)) return false;
  return !disk.over1023Cylinders || !pathBelow(boot, root, "/boot") || writeOut(boot);
}

void runPostInstall(const TargetDisk& disk) {
  const char* root = diskCalls.targetRoot;
  // The new system's own shell runs its script; a missing script is no error.
  diskCalls.runTool(root, "/bin/bash", {"-c", "/etc/rc.d/rc.postinstall"});
  // The installation log, up to the script's own words, while the root can
  // still be written.
  saveInstallLog(root);
  diskCalls.sync();
  char boot[kPathSize];
  if (pathBelow(boot, root, "/boot"))
    diskCalls.umount(boot);  // only the two-partition layout has it
  // fsck checks the root only once it is read-only. A remount does not use
  // its source and type.
  if (!disk.over1023Cylinders &&
      diskCalls.mount("/dev/hda1", root, "ext3", MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
    DotTicker::start("Checking disk integrity...");
    int status = diskCalls.runTool(root, "/sbin/fsck", {"-d", "-v"});
    DotTicker::stop();
    // A check that found nothing to mend changed nothing, so the root may
    // be written again: the log gets the check's report too. After a repair
    // the root stays read-only, as the kernel's view of it may be stale.
    if (status == 0 && diskCalls.mount("/dev/hda1", root, "ext3", MS_REMOUNT, nullptr) == 0) {
      saveInstallLog(root);
      diskCalls.sync();
    }
  }
  diskCalls.umount(root);
}
