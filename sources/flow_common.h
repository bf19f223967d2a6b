// What the three installation flows share: the marker files they leave on
// the new system, the check that the chosen packages fit the drive, the list
// of packages that installer children refused, and the flow's last line
// that names them.
#pragma once

#include <cstdint>
#include <list>
#include <string>

class PackageFile;
struct TargetDisk;

// Creates the empty file `path` with mode 0600 (a marker the new system or
// the installer's shutdown looks for); a failure is not looked at.
void createMarker(const char* path);

// What the packages need once unpacked, reckoned by their files' sizes. A
// package file is its members one after the other, each a 512-byte header
// and its data in whole 512-byte blocks: about what the files take in the
// 1 KiB blocks of a new root, where the metadata's installed-size counts
// their data alone. A file that cannot be looked at counts 0 (reading it
// fails later with its own line).
uint64_t unpackedBytes(const std::list<PackageFile*>& chosen);

// Before the first write to the drive: whether `needed` bytes of unpacked
// packages fit the root file system that the disk preparation will make on
// `disk` (rootFileSpace). When they do not, prints "\nFATAL ERROR: " with
// both sizes in MiB (the need rounded up, the room rounded down) and
// "Nothing on the disk has been changed.", and returns false.
bool packagesFitDrive(uint64_t needed, const TargetDisk& disk);

// Adds `name` to `refused`, the names of the packages that installer
// children refused in installation order (", " between names).
void addRefused(std::string& refused, const std::string& name);

// How a flow names the packages that were not installed. The child's own
// line for each refused package may have scrolled away behind the later
// packages and the post-install step, so the names come again at the end.
enum class RefusedLine {
  // "FATAL ERROR: these packages were not installed: <names>" in place of
  // "Software installed.": the run ends as failed (the CD-ROM and the
  // hard-disk flows).
  kFatal,
  // "ERROR: these packages were not installed: <names>" above "Software
  // installed.": the network flow, whose server is told the installation
  // is over either way.
  kError,
};

// The end of an installation after post-install: an empty line, then the
// line for `refused` (when it names any package) as `line` says, and
// "Software installed." unless that line was fatal. True when no package
// was refused.
bool reportInstalled(const std::string& refused, RefusedLine line);
