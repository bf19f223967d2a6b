// Partitioning, formatting and mounting the target drive.
#include "disk/partition.h"

#include <cstring>
#include <sys/wait.h>

#include "disk/disk_calls.h"
#include "disk/tool_runner.h"
#include "posix/child.h"

namespace {

// The boot partition holds at least this much: kernel, map and boot loader.
constexpr uint64_t kBootPartitionBytes = 10ull * 1024 * 1024;
// Dump lines are read in pieces of at most 255 characters; only a piece that
// starts a line can start with "/dev/", so long lines still count once.
constexpr int kDumpLineSize = 256;
constexpr int kPathSize = 80;

// The smallest number of whole cylinders that holds 10 MiB. Summed in 64
// bits: the 32-bit sum would wrap for cylinders of more than 4 GiB - 10 MiB.
uint32_t bootCylinders(uint32_t cylinderBytes) {
  return uint32_t((cylinderBytes + kBootPartitionBytes - 1) / cylinderBytes);
}

// False when the geometry cannot hold the layout: a zero geometry would
// divide by zero, and a boot partition as large as the drive would leave the
// root a negative size.
bool layoutFits(const TargetDisk& disk) {
  if (disk.cylinders == 0 || disk.cylinderBytes == 0) return false;
  return !disk.over1023Cylinders || bootCylinders(disk.cylinderBytes) < disk.cylinders;
}

// mke2fs's defaults (the installation system's /etc/mke2fs.conf): file
// systems below 512 MiB are "small", with 1 KiB blocks and an inode per
// 4 KiB; the others have 4 KiB blocks and an inode per 16 KiB. Inodes are
// 256 bytes either way.
constexpr uint64_t kSmallFileSystemBytes = 512ull * 1024 * 1024;
constexpr uint64_t kInodeBytes = 256;

// The journal's size in blocks for a file system of `blocks`, mke2fs's
// default (ext2fs_default_journal_size).
uint64_t journalBlocks(uint64_t blocks) {
  if (blocks < 2048) return 0;
  if (blocks < 32768) return 1024;
  if (blocks < 256 * 1024) return 4096;
  if (blocks < 512 * 1024) return 8192;
  if (blocks < 4096 * 1024) return 16384;
  return 32768;
}

// mke2fs on partition number, with a journal (ext3) when asked.
int makeFileSystem(const TargetDisk& disk, int number, bool journal) {
  const std::string path = disk.partitionPath(number);
  return journal ? diskCalls.runTool(nullptr, "/sbin/mke2fs", {"-j", path.c_str()})
                 : diskCalls.runTool(nullptr, "/sbin/mke2fs", {path.c_str()});
}

int mountAs(const char* partition, const char* mountPoint, const char* type) {
  return diskCalls.mount(partition, mountPoint, type, 0, nullptr);
}

}  // namespace

int countTableEntries(FILE* dump) {
  int count = 0;
  char line[kDumpLineSize];
  while (fgets(line, sizeof line, dump) != nullptr) {
    if (strncmp(line, "/dev/", 5) == 0) ++count;
  }
  return count;
}

bool writePartitionTable(FILE* input, const TargetDisk& disk, int oldEntries) {
  if (!layoutFits(disk)) return false;
  int written = 1;
  if (disk.over1023Cylinders) {
    uint32_t boot = bootCylinders(disk.cylinderBytes);
    fprintf(input, "0,%u,83,*\n", boot);
    fprintf(input, "%u,%u,83,-\n", boot, disk.cylinders - boot);
    written = 2;
  } else {
    fprintf(input, "0,%u,83,*\n", disk.cylinders);
  }
  // Every old entry beyond the new ones is written as empty, so that nothing
  // of the old table survives next to the new partitions.
  for (int entry = written; entry < oldEntries; ++entry) fputs("0,0,0\n", input);
  return true;
}

uint64_t rootPartitionBytes(const TargetDisk& disk) {
  if (!layoutFits(disk)) return 0;
  uint32_t cylinders = disk.cylinders;
  if (disk.over1023Cylinders) cylinders -= bootCylinders(disk.cylinderBytes);
  return uint64_t(cylinders) * disk.cylinderBytes;
}

uint64_t rootFileSpace(const TargetDisk& disk) {
  uint64_t bytes = rootPartitionBytes(disk);
  bool small = bytes < kSmallFileSystemBytes;
  uint64_t blockBytes = small ? 1024 : 4096;
  uint64_t inodeTables = bytes / (small ? 4096 : 16384) * kInodeBytes;
  // Bitmaps, group descriptors and the descriptors kept in reserve for
  // growing the file system, with their copies: up to 2 % of a small file
  // system, under 0.5 % of a large one; reckoned a little higher, which
  // also covers the partition's first track.
  uint64_t groupMetadata = bytes / (small ? 40 : 128);
  uint64_t journal = disk.over40MiB ? journalBlocks(bytes / blockBytes) * blockBytes : 0;
  uint64_t overhead = inodeTables + groupMetadata + journal;
  return bytes > overhead ? bytes - overhead : 0;
}

bool partitionDisk(const TargetDisk& disk) {
  if (!layoutFits(disk)) return false;
  FILE* dump = runToolReading(diskCalls.sfdisk, {"-d", "-uC", disk.devicePath});
  if (dump == nullptr) return false;
  int oldEntries = countTableEntries(dump);
  closeChildPipe(dump);

  FILE* input = runToolWriting(diskCalls.sfdisk, {"-q", "-uC", disk.devicePath, kToLogMarker});
  if (input == nullptr) return false;
  writePartitionTable(input, disk, oldEntries);
  // A table that was not written leaves the old partitions in place, and the
  // steps that follow would format them and describe a layout the disk does
  // not have; so the tool's status counts.
  int status = closeChildPipe(input);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool formatDisk(const TargetDisk& disk) {
  // Partition 1 is the root only in the one-partition layout; a boot
  // partition stays ext2.
  if (makeFileSystem(disk, 1, disk.over40MiB && !disk.over1023Cylinders) != 0) return false;
  if (!disk.over1023Cylinders) return true;
  return makeFileSystem(disk, 2, disk.over40MiB) == 0;
}

bool mountTarget(const TargetDisk& disk, const char* mountPoint, bool withBoot) {
  const std::string firstPath = disk.partitionPath(1), secondPath = disk.partitionPath(2);
  const char* first = firstPath.c_str();
  const char* second = secondPath.c_str();
  // ext3 before ext2, since an ext3 file system also mounts as ext2, without
  // its journal. Partition 2 before 1: in the two-partition layout partition 1
  // is the ext2 boot partition, which must not be taken for the root.
  if (mountAs(second, mountPoint, "ext3") != 0) {
    if (mountAs(first, mountPoint, "ext3") == 0) return true;
    if (mountAs(second, mountPoint, "ext2") != 0) {
      return mountAs(first, mountPoint, "ext2") == 0;
    }
  }
  // The root is on partition 2.
  if (!withBoot) return true;
  char boot[kPathSize];
  bool bootMounted = false;
  if (snprintf(boot, sizeof boot, "%s/boot", mountPoint) < int(sizeof boot)) {
    diskCalls.mkdir(boot, 0755);  // an existing directory is fine
    bootMounted = mountAs(first, boot, "ext2") == 0;
  }
  // Nothing stays mounted when the operation fails.
  if (!bootMounted) diskCalls.umount(mountPoint);
  return bootMounted;
}
