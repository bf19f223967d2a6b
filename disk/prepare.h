// The disk preparation sequence that every flow runs before its packages,
// and the post-install step after them.
#pragma once

#include "disk/target_disk.h"

struct StoreSnapshot;

// The first step of the preparation, on its own so that a flow can take it
// before it writes anything to the drive (the boot code comes first). With
// keep, the old configuration store is read into *kept (null when there is
// none); without, *kept is null. False when the store is there and cannot be
// read: after the error, "Nothing on the disk has been changed." and a line
// on how to install without keeping. Going on would erase the only copy of what the
// user asked to keep, so the caller stops without touching the drive.
bool readKeptConfiguration(const TargetDisk& disk, bool keep, StoreSnapshot** kept);

// Turns the drive into an empty system mounted on "/mnt" (partition 1 on
// "/mnt/boot" in the two-partition layout): partitioning, formatting,
// mounting, lilo.conf, fstab and the base directories, then `kept` (from
// readKeptConfiguration; may be null) is written back and freed. Returns
// false after printing "ERROR: ..." for the step that failed; nothing is
// undone and what was mounted stays mounted. A base directory that cannot
// be made is reported through perror and does not fail the sequence, nor
// does a configuration that cannot be written back.
bool prepareDisk(const TargetDisk& disk, StoreSnapshot* kept);

// Writes out to the drive everything the flow has put on the new system
// (packages, fstab, lilo.conf, configuration), with syncfs(2) on "/mnt" and,
// in the two-partition layout, on "/mnt/boot". Every flow calls it before
// runPostInstall: the package library writes through the page cache and
// never syncs, so a drive that fails its writes shows first here, and a
// system whose files did not reach the drive is not set up to boot. The
// kernel reports a write-back error to the first syncfs after it, also on a
// descriptor opened later, so nothing need stay open on "/mnt" (an abort
// unmounts it). False after "FATAL ERROR: could not write the new system to
// the drive: <the error>" on a line of its own.
bool writeOutNewSystem(const TargetDisk& disk);

// Runs the new system's "/etc/rc.d/rc.postinstall" with its own bash inside
// "/mnt", writes the installation log to "/mnt/var/log/install.log"
// (console/install_log.h), syncs, unmounts "/mnt/boot", checks the root with
// the new system's fsck in the one-partition layout (when it can be
// remounted read-only), and unmounts "/mnt". A check that exits with 0 has
// changed nothing: the root is then remounted writable and the log written
// again with the check's output. Nothing of it is reported but a log that
// cannot be written ("ERROR: could not write the installation log: ...");
// it always completes.
void runPostInstall(const TargetDisk& disk);
