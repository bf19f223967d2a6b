// The installer's hands on the target drive: the partition table, the file
// systems, and mounting the new (or the old) system.
//
// Layout from the two flags of TargetDisk: one partition (bootable, the root)
// up to 1023 cylinders; otherwise a boot partition of at least 10 MiB in whole
// cylinders and the root behind it. The root is ext3 on drives over 40 MiB,
// the boot partition always ext2.
#pragma once

#include <cstdio>

#include "disk/target_disk.h"

// Dumps the old table ("sfdisk -d -uC <drive>") to count its entries, then
// feeds the new one to "sfdisk -q -uC <drive>" (messages to logPath). Returns
// true when the second tool ended with status 0 (the dump's status is not
// looked at): false when a tool cannot be started or the table was not
// written. Also false, without starting anything, when the geometry cannot hold
// the layout (no cylinders, no cylinder size, or a boot partition that would
// fill the whole drive).
bool partitionDisk(const TargetDisk& disk);

// Runs "mke2fs" on partition 1 and, in the two-partition layout, on partition
// 2, with "-j" for an ext3 root. True when every run ended with status 0;
// partition 2 is not formatted when partition 1 failed.
bool formatDisk(const TargetDisk& disk);

// Mounts the system on the drive at mountPoint: the root on partition 2 or 1,
// ext3 tried before ext2. With withBoot and the root on partition 2, also
// partition 1 (ext2) on "<mountPoint>/boot"; when that fails, the root is
// unmounted again and the result is false. False when nothing mounted.
bool mountTarget(const TargetDisk& disk, const char* mountPoint, bool withBoot);

// Bytes of the partition that the layout gives the new root: the whole
// drive, or what the boot partition leaves of it. 0 when the geometry cannot
// hold the layout.
uint64_t rootPartitionBytes(const TargetDisk& disk);

// What formatDisk's file system on that partition leaves for files, as
// mke2fs makes it with the installation system's defaults: below 512 MiB
// 1 KiB blocks and a 256-byte inode per 4 KiB, above that 4 KiB blocks and
// an inode per 16 KiB; the block groups' bitmaps and descriptors with their
// reserve for growing; on ext3 the journal, sized by the block count as
// mke2fs sizes it. A little below what mke2fs leaves free, never above it.
uint64_t rootFileSpace(const TargetDisk& disk);

// The number of entry lines (starting with "/dev/") in an "sfdisk -d" dump.
int countTableEntries(FILE* dump);

// Writes the new table's lines ("start,size,83,bootmark") for the drive's
// layout, then an empty entry "0,0,0" for each old entry beyond them. False,
// writing nothing, when the geometry cannot hold the layout.
bool writePartitionTable(FILE* input, const TargetDisk& disk, int oldEntries);
