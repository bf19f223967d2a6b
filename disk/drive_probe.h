// Drive discovery: the geometry of every drive the partitioning tool knows,
// kept in a table of up to four drives, and the choice of the target, which
// is always the first drive listed.
#pragma once

#include <cstdio>

#include "disk/target_disk.h"

constexpr int maxDrives = 4;

// The drives of the latest probe, from the first entry on. Entries behind the
// latest probe's count keep what an earlier probe wrote there (or stay empty),
// so a search by device path looks at all maxDrives entries. Lives as long as
// the process.
extern TargetDisk driveTable[maxDrives];

// Runs "/sbin/sfdisk -g" once and records the drives it lists in driveTable.
// Returns driveTable when at least one drive was recorded; null when none was
// or the tool could not be started (also while another child stream is open).
TargetDisk* probeDrives();

// The search for the target: "Looking for harddrives..." with dots, up to 20
// probes one second apart, then "Found harddrive as <name>". Copies the first
// table entry into disk and returns true; after 20 failed probes prints
// "\nFATAL ERROR: no harddrives found" and returns false, disk unchanged.
bool findTargetDisk(TargetDisk& disk);

// "IDE Primary master (disk C)" for "/dev/hda", "SATA 1" for "/dev/sda" and
// so on; any other path is returned as it is.
const char* driveDisplayName(const char* devicePath);

// Reads the output of "sfdisk -g" into table (maxDrives entries) and returns
// the number of drives recorded; stops reading once the table is full.
int readDriveTable(FILE* geometry, TargetDisk* table);
