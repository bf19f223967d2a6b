// The disk preparation sequence that every flow runs before its packages,
// and the post-install step after them.
#pragma once

#include "disk/target_disk.h"

// Turns the drive into an empty system mounted on "/mnt" (partition 1 on
// "/mnt/boot" in the two-partition layout): with keep, the old configuration
// store is read first and written back last; then partitioning, formatting,
// mounting, lilo.conf, fstab and the base directories. Returns false after
// printing "ERROR: ..." for the step that failed; nothing is undone and what
// was mounted stays mounted. A base directory that cannot be made is reported
// through perror and does not fail the sequence, nor does a configuration
// that cannot be kept.
bool prepareDisk(const TargetDisk& disk, bool keep);

// Runs the new system's "/etc/rc.d/rc.postinstall" with its own bash inside
// "/mnt", syncs, unmounts "/mnt/boot", checks the root with the new system's
// fsck in the one-partition layout (when it can be remounted read-only), and
// unmounts "/mnt". Nothing of it is reported; it always completes.
void runPostInstall(const TargetDisk& disk);
